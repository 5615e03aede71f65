import { connectedStatus, expect, test } from './fixtures'

const noKey = { ...connectedStatus, connected: false, org_name: null, has_api_key: false }

test.describe('the first page', () => {
  test('is the Dashboard when the window opens the entry document with a stored key', async ({ page, shell }) => {
    await page.goto('/index.html')
    await expect(page).toHaveURL(/\/$/)
    await expect(page.getByRole('group', { name: 'Relayed Today' })).toContainText('4')
    await expect.poll(() => shell.callsOf('fetch_leads').length).toBeGreaterThan(0)
  })

  test('is Setup when the window opens the entry document without a key', async ({ page, shell }) => {
    shell.on('get_relay_status', noKey)
    await page.goto('/index.html')
    await expect(page).toHaveURL(/\/setup$/)
    await expect(page.getByRole('heading', { name: 'Welcome to Vessaro' })).toBeVisible()
  })

  for (const [path, heading] of [
    ['/', 'Leads'],
    ['/settings', 'Settings'],
    ['/setup', 'Welcome to Vessaro'],
    ['/conversation/l1?flowId=f1&name=Ann%20Lee&phone=%2B15550101', 'Ann Lee'],
  ]) {
    test(`shows ${path} again after a reload`, async ({ page, shell }) => {
      shell.on('fetch_message_history', { messages: [], has_more: false })
      await page.goto(path)
      await expect(page.getByRole('heading', { name: heading })).toBeVisible()
      await page.reload()
      // The page shows only once the UI has decided where it belongs: look at the address then.
      await expect(page.getByRole('heading', { name: heading })).toBeVisible()
      const url = new URL(page.url())
      expect(url.pathname + url.search).toBe(path)
    })
  }
})
