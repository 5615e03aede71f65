-- One small inbound event per request, like BlueBubbles' new-message post.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"type":"new-message","data":{"guid":"p:0/1A2B","text":"Hi, is the house still available?",' ..
  '"dateCreated":1714564800000,"isFromMe":false,"handle":{"address":"+15551234567"},' ..
  '"chats":[{"guid":"SMS;-;+15551234567","chatIdentifier":"+15551234567"}],"attachments":[]}}'

function done(summary, latency, requests)
  io.write(string.format("requests/s: %.0f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("errors: connect %d, read %d, write %d, status %d, timeout %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.status,
    summary.errors.timeout))
  for _, p in ipairs({50, 90, 99, 99.9}) do
    io.write(string.format("latency p%s: %.3f ms\n", p, latency:percentile(p) / 1000))
  end
end
