// A Node webhook receiver of the kind users of peer projects write: parse, queue, answer. node node_receiver.js [port]
const http = require('http');
const queue = [];
http.createServer((req, res) => {
  if (req.method !== 'POST' || !req.url.startsWith('/bb/webhook')) { res.statusCode = 405; return res.end(); }
  const chunks = []; let n = 0;
  req.on('data', c => { n += c.length; if (n > 1048576) { res.statusCode = 413; res.end(); req.destroy(); } else chunks.push(c); });
  req.on('end', () => {
    let reply;
    try { const ev = JSON.parse(Buffer.concat(chunks)); if (ev.data) { queue.push(ev); if (queue.length > 64) queue.shift(); reply = '{"ok":true}'; } else reply = '{"ok":true,"skipped":"no_data"}'; }
    catch { reply = '{"ok":true,"skipped":"bad_json"}'; }
    res.setHeader('content-type', 'application/json'); res.end(reply);
  });
}).listen(Number(process.argv[2] || 18081), "127.0.0.1");
