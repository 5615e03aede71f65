import { connectedStatus, expect, fail, screenshots, test } from './fixtures'

const key = 'kst_' + 'Ab3_-'.repeat(9) + 'xyz'
const noKey = { ...connectedStatus, connected: false, org_name: null, has_api_key: false, bb_connected: false }

test.describe('the first run', () => {
  test('leads from no key through the setup steps to the dashboard', async ({ page, shell }) => {
    shell.on('get_relay_status', noKey)
    shell.on('save_api_key', null)
    shell.on('ping_kestrun', {
      org_id: 'org_1',
      org_name: 'Acme Dental',
      flows: [
        { id: 'f1', name: 'New patients', lead_count: 3 },
        { id: 'f2', name: 'Recall', lead_count: 5 },
      ],
    })

    await page.goto('/settings')
    await expect(page).toHaveURL(/\/setup$/)
    await expect(page.getByRole('heading', { name: 'Welcome to Vessaro' })).toBeVisible()
    await expect(page.getByText('SMS relay for Kestrun')).toBeVisible()
    await expect(page.locator('.status-label')).toHaveText('Offline')
    await screenshots(page, 'setup')

    await page.getByRole('button', { name: 'Get Started' }).click()
    await expect(page.getByRole('heading', { name: 'Connect to Kestrun' })).toBeVisible()
    const input = page.getByPlaceholder('kst_...')
    const verify = page.getByRole('button', { name: 'Verify & Connect' })
    await expect(page.getByText('Key should start with')).toHaveCount(0)
    await expect(verify).toBeDisabled()

    await input.fill(key.slice(0, -1))
    await expect(page.getByText('Key should start with kst_ followed by 48 characters.')).toBeVisible()
    await expect(verify).toBeDisabled()

    await input.press('Enter')
    await input.fill(`  ${key}  `)
    await expect(page.getByText('Key should start with')).toHaveCount(0)
    await page.getByRole('button', { name: 'Back' }).click()
    await page.getByRole('button', { name: 'Get Started' }).click()
    await expect(input).toHaveValue(`  ${key}  `)
    await screenshots(page, 'setup-key')

    await verify.click()
    await expect(page.getByRole('heading', { name: "You're Connected!" })).toBeVisible()
    expect(shell.callsOf('save_api_key')).toEqual([{ key }])
    await expect(page.locator('.setup-card')).toContainText('Acme Dental')
    await expect(
      page.getByText('2 flows found. Vessaro is running in your menu bar.'),
    ).toBeVisible()
    await expect(page.locator('.status-label')).toHaveText('Connected')
    await screenshots(page, 'setup-connected')

    await page.getByRole('button', { name: 'Open Dashboard' }).click()
    await expect(page).toHaveURL(/\/$/)
    await expect(page.getByRole('tab', { name: 'Messages' })).toBeVisible()
    await expect(page.locator('.app-header')).toContainText('Acme Dental')
  })

  test('keeps a refused key on the key step with the reason', async ({ page, shell }) => {
    shell.on('get_relay_status', noKey)
    shell.on('save_api_key', null)
    let releasePing!: () => void
    shell.on('ping_kestrun', () => new Promise((resolve) => (releasePing = () => resolve(fail('Invalid API key')))))

    await page.goto('/')
    await expect(page).toHaveURL(/\/setup$/)
    await page.getByRole('button', { name: 'Get Started' }).click()
    await page.getByPlaceholder('kst_...').fill(key)
    await page.getByRole('button', { name: 'Verify & Connect' }).click()
    await expect(page.getByRole('button', { name: 'Verifying...' })).toBeDisabled()
    await expect(page.locator('.status-label')).toHaveText('Syncing...')
    await expect.poll(() => shell.callsOf('ping_kestrun').length).toBe(1)
    releasePing()

    await expect(page.getByText('Invalid API key', { exact: true })).toBeVisible()
    await expect(page.getByRole('heading', { name: 'Connect to Kestrun' })).toBeVisible()
    await expect(page.getByRole('button', { name: 'Verify & Connect' })).toBeEnabled()
    await expect(page.locator('.status-label')).toHaveText('Error')
    await expect(page.locator('.app-header .status-dot')).toHaveClass(/error/)
    expect(shell.callsOf('save_api_key')).toEqual([{ key }])
  })

  test('shows a failed save on the error line', async ({ page, shell }) => {
    shell.on('get_relay_status', noKey)
    shell.on('save_api_key', fail('Keychain error: The user name or passphrase you entered is not correct.'))
    await page.goto('/setup')
    await page.getByRole('button', { name: 'Get Started' }).click()
    await page.getByPlaceholder('kst_...').fill(key)
    await page.getByRole('button', { name: 'Verify & Connect' }).click()
    await expect(page.getByText('Keychain error: The user name or passphrase')).toBeVisible()
    expect(shell.callsOf('ping_kestrun')).toEqual([])
  })

  test('comes back from Settings to Setup while no key is stored', async ({ page, shell }) => {
    shell.on('get_relay_status', noKey)
    shell.on('set_base_url', null)
    await page.goto('/')
    await expect(page.getByRole('heading', { name: 'Welcome to Vessaro' })).toBeVisible()
    await page.getByRole('link', { name: 'Settings' }).click()
    await page.getByRole('switch', { name: 'Local Emulator' }).click()
    await expect(page.getByRole('textbox', { name: 'Base URL' })).toHaveValue('http://127.0.0.1:8787')
    await page.getByRole('link', { name: '← Back' }).click()
    await expect(page).toHaveURL(/\/setup$/)
    await expect(page.getByRole('heading', { name: 'Welcome to Vessaro' })).toBeVisible()
  })
})
