import { connectedStatus, expect, test } from './fixtures'

// What a screen reader, and the window tests reading the accessibility tree, find by role and name.
test.describe('the accessible names', () => {
  test('of the header, the counters, the lead rows and the log', async ({ page, shell }) => {
    shell.on('fetch_leads', {
      leads: [
        {
          id: 'l1',
          name: 'Ann Lee',
          phone: '+15550101',
          flow_id: 'f1',
          flow_name: 'New patients',
          status_name: 'Contacted',
          needs_reply: true,
          responded_count: 0,
          last_message_preview: 'See you Tuesday',
          last_message_at: null,
        },
      ],
      next_cursor: null,
    })
    shell.on('get_logs', [
      { timestamp: '2026-03-10T09:05:00.250Z', level: 'INFO', target: 'vessaro::relay', message: 'Ping ok' },
    ])
    await page.goto('/')

    const status = page.getByRole('status', { name: 'Connection status' })
    await expect(status).toHaveText('Connected')
    await expect(page.getByRole('status', { name: 'Organisation' })).toHaveText('Acme Dental')
    const relayed = page.getByRole('group', { name: 'Relayed Today' })
    await expect(relayed).toHaveAccessibleDescription('4')
    await shell.emit('relay:message_sent', { message_id: 'm1' })
    await expect(relayed).toHaveAccessibleDescription('5')
    await expect(page.getByRole('group', { name: 'Pending' })).toHaveAccessibleDescription('0')
    await expect(page.getByRole('group', { name: 'Failed' })).toHaveAccessibleDescription('1')
    const row = page.getByRole('button', { name: 'Ann Lee' })
    await expect(row).toHaveAccessibleDescription('Reply needed New patients · Contacted See you Tuesday')
    await row.focus()
    await row.press('Enter')
    await expect(page).toHaveURL(/\/conversation\/l1\?/)
    await page.goBack()

    await shell.emit('relay:auth_error', {})
    await expect(status).toHaveText('Error')
    await expect(page.getByRole('alert').getByRole('button', { name: 'Update API Key' })).toBeVisible()

    await page.getByRole('tab', { name: 'Logs' }).click()
    const line = page.getByRole('log', { name: 'Logs' }).getByRole('listitem')
    await expect(line).toHaveText(['09:05:00.250 AM INFO  relay Ping ok'], { useInnerText: true })
  })

  test('of the key entry, the Settings controls and the conversation', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, has_api_key: false, connected: false, bb_connected: false })
    await page.goto('/setup')
    await page.getByRole('button', { name: 'Get Started' }).click()
    const key = page.getByRole('textbox', { name: 'API key' })
    await key.fill('kst_short')
    await expect(key).toHaveAttribute('aria-invalid', 'true')
    await expect(key).toHaveAccessibleDescription('Key should start with kst_ followed by 48 characters.')

    await page.getByRole('link', { name: 'Settings' }).click()
    await expect(page.getByRole('region', { name: 'Connection' }).getByRole('textbox', { name: 'API key' })).toBeVisible()
    await expect(page.getByRole('switch', { name: 'Local Emulator' })).toHaveAttribute('aria-checked', 'false')
    const bb = page.getByRole('region', { name: 'BlueBubbles' })
    await expect(bb.getByRole('textbox', { name: 'Host' })).toHaveValue('127.0.0.1')
    await expect(bb.getByRole('spinbutton', { name: 'Port' })).toHaveValue('1234')
    await expect(bb.getByLabel('Password')).toHaveAttribute('type', 'password')
    await expect(bb.getByRole('button', { name: 'Connect' })).toBeDisabled()

    shell.on('get_relay_status', connectedStatus)
    shell.on('fetch_message_history', {
      messages: [
        { id: 'h1', direction: 'inbound', body: 'Hi', phone: '+15550101', timestamp: null, status: 'received' },
        { id: 'h2', direction: 'outbound', body: 'Hello', phone: '+15550101', timestamp: null, status: 'delivered' },
      ],
      has_more: false,
    })
    await page.goto('/conversation/l1?flowId=f1&name=Ann%20Lee&phone=%2B15550101')
    await expect(page.getByRole('heading', { name: 'Ann Lee' })).toBeVisible()
    const list = page.getByRole('log', { name: 'Messages with Ann Lee' }).getByRole('listitem')
    await expect(list).toHaveText(['Lead:Hi', 'You:Hello✓✓'])
    await expect(list.nth(1).getByRole('img', { name: 'delivered' })).toBeVisible()
    await expect(page.getByRole('textbox', { name: 'Message' })).toBeEnabled()
    await expect(page.getByRole('button', { name: 'Send' })).toBeDisabled()
  })
})
