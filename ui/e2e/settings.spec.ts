import { DEFAULT_BASE_URL, connectedStatus, expect, fail, screenshots, test } from './fixtures'

test.describe('the Settings page', () => {
  test('configures BlueBubbles, showing the core’s refusal first', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, bb_connected: false })
    shell.on('configure_bluebubbles', fail('BlueBubbles connection failed: BlueBubbles error: Connection failed: refused'))
    await page.goto('/settings')

    const bb = page.locator('section', { hasText: 'BlueBubbles' })
    await expect(bb.getByText('Not connected')).toBeVisible()
    await expect(bb.getByRole('button', { name: 'Cancel' })).toHaveCount(0)
    await expect(bb.getByPlaceholder('127.0.0.1')).toHaveValue('127.0.0.1')
    await expect(bb.getByPlaceholder('1234')).toHaveValue('1234')
    const connect = bb.getByRole('button', { name: 'Connect' })
    await expect(connect).toBeDisabled()
    await screenshots(page, 'settings')

    // Enter submits even without a password: the core's health check decides.
    await bb.getByPlaceholder('127.0.0.1').fill('  192.168.1.20 ')
    await bb.getByPlaceholder('1234').fill('1235')
    await bb.getByPlaceholder('BlueBubbles server password').press('Enter')
    await expect(bb.getByText('BlueBubbles connection failed: BlueBubbles error: Connection failed: refused')).toBeVisible()
    expect(shell.callsOf('configure_bluebubbles')).toEqual([{ host: '192.168.1.20', port: 1235, password: '' }])

    shell.on('configure_bluebubbles', null)
    await bb.getByPlaceholder('BlueBubbles server password').fill('s3cret')
    await connect.click()
    await expect(bb.getByText('BlueBubbles connected successfully.')).toBeVisible()
    await expect(bb.locator('.status-dot')).toHaveClass(/connected/)
    await expect(bb.getByPlaceholder('BlueBubbles server password')).toHaveCount(0)
    expect(shell.callsOf('configure_bluebubbles')[1]).toEqual({ host: '192.168.1.20', port: 1235, password: 's3cret' })

    await bb.getByRole('button', { name: 'Reconfigure' }).click()
    await expect(bb.getByPlaceholder('127.0.0.1')).toHaveValue('  192.168.1.20 ')
    await expect(bb.getByPlaceholder('BlueBubbles server password')).toHaveValue('')
    await bb.getByRole('button', { name: 'Cancel' }).click()
    await expect(bb.getByRole('button', { name: 'Reconfigure' })).toBeVisible()
  })

  test('refuses a port outside 1-65535 without calling the core', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, bb_connected: false })
    shell.on('configure_bluebubbles', null)
    await page.goto('/settings')
    const bb = page.locator('section', { hasText: 'BlueBubbles' })
    const port = bb.getByPlaceholder('1234')
    await bb.getByPlaceholder('BlueBubbles server password').fill('s3cret')
    for (const text of ['', '0', '65536', '-1', '80.5']) {
      await port.fill(text)
      await bb.getByRole('button', { name: 'Connect' }).click()
      await expect(bb.getByText('Port must be a whole number from 1 to 65535.')).toBeVisible()
    }
    expect(shell.callsOf('configure_bluebubbles')).toEqual([])

    await port.fill('65535')
    await bb.getByRole('button', { name: 'Connect' }).click()
    await expect(bb.getByText('BlueBubbles connected successfully.')).toBeVisible()
    expect(shell.callsOf('configure_bluebubbles')).toEqual([{ host: '127.0.0.1', port: 65535, password: 's3cret' }])
  })

  test('removes the key only after confirmation, then goes to the setup', async ({ page, shell }) => {
    shell.on('clear_api_key', null)
    await page.goto('/settings')
    await expect(page.getByText('kst_••••••••')).toBeVisible()
    await expect(page.getByText(connectedStatus.relay_id!)).toBeVisible()
    await expect(page.getByRole('link', { name: '← Back' })).toBeVisible()

    const dialogs: string[] = []
    page.once('dialog', (d) => {
      dialogs.push(d.message())
      void d.dismiss()
    })
    await page.getByRole('button', { name: 'Remove Key' }).click()
    await expect.poll(() => dialogs).toEqual(["Remove your API key? You'll need to re-enter it."])
    expect(shell.callsOf('clear_api_key')).toEqual([])
    await expect(page).toHaveURL(/\/settings$/)

    page.once('dialog', (d) => void d.accept())
    await page.getByRole('button', { name: 'Remove Key' }).click()
    await expect(page).toHaveURL(/\/setup$/)
    expect(shell.callsOf('clear_api_key')).toEqual([{}])
    await expect(page.locator('.status-label')).toHaveText('Offline')
  })

  test('tests the connection and shows a refusal in the header', async ({ page, shell }) => {
    shell.on('ping_kestrun', fail('API error (500): Internal error'))
    await page.goto('/settings')
    await page.getByRole('button', { name: 'Test Connection' }).click()
    await expect(page.locator('.status-label')).toHaveText('Error')
    await page.getByRole('link', { name: '← Back' }).click()
    const banner = page.getByRole('alert')
    await expect(banner).toContainText('API error (500): Internal error')
    await expect(banner.getByRole('button')).toHaveCount(0)

    shell.on('ping_kestrun', fail('API error (404): Organisation not found'))
    await page.getByRole('link', { name: 'Settings' }).click()
    await page.getByRole('button', { name: 'Test Connection' }).click()
    await page.getByRole('link', { name: '← Back' }).click()
    await expect(banner).toContainText('API error (404): Organisation not found')
    await banner.getByRole('button', { name: 'Check Settings' }).click()
    await expect(page).toHaveURL(/\/settings$/)

    shell.on('ping_kestrun', { org_id: 'o', org_name: 'Acme Two', flows: [] })
    await page.getByRole('button', { name: 'Test Connection' }).click()
    await expect(page.locator('.status-label')).toHaveText('Connected')
    await expect(page.locator('.row', { hasText: 'Organisation' })).toContainText('Acme Two')
  })

  test('enters a key on the page when none is stored', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, has_api_key: false, connected: false, org_name: null })
    shell.on('save_api_key', null)
    shell.on('ping_kestrun', { org_id: 'o', org_name: 'Acme', flows: [] })
    await page.goto('/setup')
    await page.goto('/settings')
    // Without a key the UI always moves to the setup; reach Settings from there.
    await expect(page).toHaveURL(/\/setup$/)
    await page.getByRole('link', { name: 'Settings' }).click()
    await expect(page.getByText('Not set')).toBeVisible()
    const input = page.getByPlaceholder('kst_...')
    await input.fill('kst_short')
    await input.press('Enter')
    await expect(page.getByText('Key should start with kst_ followed by 48 characters.')).toBeVisible()
    expect(shell.callsOf('save_api_key')).toEqual([])

    const key = 'kst_' + 'Q'.repeat(48)
    await input.fill(` ${key}`)
    await input.press('Enter')
    await expect(page.getByText('kst_••••••••')).toBeVisible()
    await expect(page.getByPlaceholder('kst_...')).toHaveCount(0)
    expect(shell.callsOf('save_api_key')).toEqual([{ key }])
  })

  test('switches to the local emulator and back with two base-URL changes', async ({ page, shell }) => {
    shell.on('set_base_url', null)
    await page.goto('/settings')
    const toggle = page.getByRole('switch', { name: 'Local Emulator' })
    await expect(toggle).toHaveAttribute('aria-checked', 'false')
    await expect(page.getByText('Base URL')).toHaveCount(0)

    await toggle.click()
    const field = page.locator('.base-url')
    await expect(field).toHaveValue('http://127.0.0.1:8787')
    await screenshots(page, 'settings-emulator')
    await field.fill('http://127.0.0.1:9999')
    await field.press('Tab')
    await toggle.click()
    await expect(field).toHaveCount(0)
    await expect
      .poll(() => shell.callsOf('set_base_url'))
      .toEqual([{ url: 'http://127.0.0.1:8787' }, { url: 'http://127.0.0.1:9999' }, { url: DEFAULT_BASE_URL }])
  })

  test('shows why the core refused a base URL until a later one is taken', async ({ page, shell }) => {
    const refusal =
      'Base URL refused: http:// is only for this computer (localhost, 127.0.0.1 or [::1]); use https:// for kestrun.example.com'
    shell.on('set_base_url', null)
    await page.goto('/settings')
    await page.getByRole('switch', { name: 'Local Emulator' }).click()
    const developer = page.locator('section', { hasText: 'Developer' })
    const field = developer.locator('.base-url')
    shell.on('set_base_url', fail(refusal))
    await field.fill('http://kestrun.example.com')
    await field.press('Tab')
    await expect(developer.getByRole('alert')).toHaveText(refusal)

    shell.on('set_base_url', null)
    await field.fill('http://127.0.0.1:9999')
    await field.press('Tab')
    // The reason goes the moment the change is sent: look again once the core's answer has come.
    await expect.poll(() => shell.answersTaken('set_base_url')).toBe(3)
    await expect(developer.getByRole('alert')).toHaveCount(0)
    expect(shell.callsOf('set_base_url').map((call) => call.url)).toEqual([
      'http://127.0.0.1:8787',
      'http://kestrun.example.com',
      'http://127.0.0.1:9999',
    ])
  })

  test('opens with the emulator on when the core points at it', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, base_url: 'http://127.0.0.1:8787' })
    await page.goto('/settings')
    await expect(page.getByRole('switch', { name: 'Local Emulator' })).toHaveAttribute('aria-checked', 'true')
    await expect(page.locator('.base-url')).toHaveValue('http://127.0.0.1:8787')
  })
})
