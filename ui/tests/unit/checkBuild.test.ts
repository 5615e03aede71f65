import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'

// Vitest runs from the ui/ folder (npm test).
const script = join(process.cwd(), 'scripts', 'check-build.mjs')
const dirs: string[] = []
afterEach(() => dirs.splice(0).forEach((d) => rmSync(d, { recursive: true, force: true })))

const shape = [
  'index-eN01hS2M.js',
  'index-CS6JhNPb.css',
  'Setup-B6bh5GK5.js',
  'Setup-CzhxoPLm.css',
  'Settings-D6fFMLnw.js',
  'Settings-Cq2V2hMh.css',
  'Dashboard-he62D6ls.js',
  'Dashboard-BgByircK.css',
  'Conversation-BhVGomY8.js',
  'Conversation-BmvjlJyS.css',
  'messages-CVF2mlqm.js',
  'core-DhEqZVGG.js',
  'event-DjZVAIBO.js',
]

function fakeDist(assets: string[], extraHead = '') {
  const dir = mkdtempSync(join(tmpdir(), 'vessaro-dist-'))
  dirs.push(dir)
  mkdirSync(join(dir, 'assets'))
  for (const a of assets) writeFileSync(join(dir, 'assets', a), '')
  writeFileSync(
    join(dir, 'index.html'),
    '<!doctype html><html lang="en"><head><title>Vessaro</title>' +
      '<script type="module" src="/assets/index-eN01hS2M.js"></script>' +
      '<link rel="stylesheet" href="/assets/index-CS6JhNPb.css">' +
      extraHead +
      '</head><body><div id="app"></div></body></html>',
  )
  return dir
}

const check = (dir: string) => spawnSync(process.execPath, [script, dir], { encoding: 'utf8' })

describe('the build shape check', () => {
  it('accepts the fourteen files of the asset table', () => {
    expect(check(fakeDist(shape)).status).toBe(0)
  })

  it.each([
    ['an extra shared chunk', [...shape, 'format-Ab12Cd34.js'], /unexpected file assets\/format-/],
    ['a missing page stylesheet', shape.filter((f) => !f.startsWith('Setup-Cz')), /missing Setup stylesheet/],
    ['a second entry script', [...shape, 'index-Zz99Yy88.js'], /two files for index.js/],
    ['an inlined asset file', [...shape, 'icon-Ab12Cd34.png'], /unexpected file/],
  ])('rejects %s', (_, assets, complaint) => {
    const result = check(fakeDist(assets))
    expect(result.status).toBe(1)
    expect(result.stderr).toMatch(complaint)
  })

  // The window's policy would refuse them, and the UI would load without them.
  it.each([
    ['an inline script', '<script>window.x = 1</script>', /index.html has an inline script/],
    ['an inline module script', '<script type="module">import "/a.js"</script>', /inline script/],
    ['a style element', '<style>body { color: red }</style>', /index.html has an inline style/],
    ['a style attribute', '<meta name="x" style="color: red">', /index.html has an inline style/],
  ])('rejects an entry document with %s', (_, head, complaint) => {
    const result = check(fakeDist(shape, head))
    expect(result.status).toBe(1)
    expect(result.stderr).toMatch(complaint)
  })
})
