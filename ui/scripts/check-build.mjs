// Fails the build when dist/ does not have the shape the window shell embeds: the entry document,
// one entry script and global stylesheet, a script and stylesheet per page, and the messages
// store and the two shell interfaces as scripts of their own. Nothing else.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const dist = process.argv[2] ?? fileURLToPath(new URL('../dist/', import.meta.url))

const expected = [
  ['index', 'js'],
  ['index', 'css'],
  ['Setup', 'js'],
  ['Setup', 'css'],
  ['Settings', 'js'],
  ['Settings', 'css'],
  ['Dashboard', 'js'],
  ['Dashboard', 'css'],
  ['Conversation', 'js'],
  ['Conversation', 'css'],
  ['messages', 'js'],
  ['core', 'js'],
  ['event', 'js'],
]

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? walk(path) : [relative(dist, path).split('\\').join('/')]
  })
}

let files
try {
  files = walk(dist)
} catch (error) {
  console.error(`check-build: cannot read ${dist}: ${error.message}`)
  process.exit(1)
}

const problems = []
const found = new Map()
for (const file of files) {
  if (file === 'index.html') continue
  const match = /^assets\/([A-Za-z]+)-([A-Za-z0-9_-]{8})\.(js|css)$/.exec(file)
  const key = match && `${match[1]}.${match[3]}`
  if (!match || !expected.some(([n, e]) => `${n}.${e}` === key)) {
    problems.push(`unexpected file ${file}`)
  } else if (found.has(key)) {
    problems.push(`two files for ${key}: ${found.get(key)} and ${file}`)
  } else {
    found.set(key, file)
  }
}
if (!files.includes('index.html')) problems.push('missing index.html')
for (const [name, ext] of expected) {
  if (!found.has(`${name}.${ext}`)) problems.push(`missing ${name} ${ext === 'js' ? 'script' : 'stylesheet'}`)
}

if (problems.length === 0) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  for (const key of ['index.js', 'index.css']) {
    if (!html.includes(`/${found.get(key)}`)) problems.push(`index.html does not load ${found.get(key)}`)
  }
  if (!/<html lang="en">/.test(html)) problems.push('index.html is not marked as English')
  if (!html.includes('<title>Vessaro</title>')) problems.push('index.html has not the title "Vessaro"')
  if (!html.includes('<div id="app"></div>')) problems.push('index.html has no mount element "app"')
  // The window's content security policy allows scripts and styles only as files of the UI's own
  // origin, so the entry document may carry none inline.
  if (/<script(?![^>]*\ssrc=)[^>]*>/.test(html)) problems.push('index.html has an inline script')
  if (/<style[\s>]|\sstyle=/.test(html)) problems.push('index.html has an inline style')
  // Page scripts are loaded on first visit, so the entry document must not pull them in early.
  for (const [name] of expected.filter(([n]) => n !== 'index')) {
    if (html.includes(`/assets/${name}-`)) problems.push(`index.html loads ${name} eagerly`)
  }
}

if (problems.length > 0) {
  console.error('check-build: the build output does not have the expected shape:')
  for (const p of problems) console.error(`  - ${p}`)
  process.exit(1)
}
console.log(`check-build: ${files.length} files, shape as expected`)
