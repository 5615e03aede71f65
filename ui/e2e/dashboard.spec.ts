import { connectedStatus, expect, screenshots, test } from './fixtures'

const NOW = new Date('2026-03-10T12:00:00Z')
const minutesAgo = (m: number) => new Date(NOW.getTime() - m * 60_000).toISOString()

const flows = [
  { id: 'f1', lead_count: 3, name: 'New patients' },
  { id: 'f2', lead_count: 5, name: 'Recall' },
]

const lead = (id: string, name: string, extra: object = {}) => ({
  id,
  name,
  phone: '+15550100' + id.slice(-1),
  flow_id: 'f1',
  flow_name: 'New patients',
  status_name: 'Contacted',
  needs_reply: false,
  responded_count: 0,
  last_message_preview: 'See you on Tuesday at 3pm, and thanks again for the quick reply',
  last_message_at: null,
  ...extra,
})

test.describe('the Dashboard', () => {
  test('moves its counters on events and shows the outbound queue', async ({ page, shell }) => {
    await page.goto('/')
    const value = (id: string) => page.getByTestId(id).locator('.counter-value')
    await expect(value('counter-relayed')).toHaveText('4')
    await expect(value('counter-failed')).toHaveText('1')
    await expect(value('counter-pending')).toHaveText('0')
    await expect(page.getByText('Outbound Queue')).toHaveCount(0)

    await shell.emit('relay:message_sent', { message_id: 'm1', phone: '+1555', type: 'sms', actual_service: null, bb_guid: null })
    await shell.emit('relay:message_sent', { message_id: 'm2', phone: '+1555', via: 'webhook', bb_guid: null })
    await shell.emit('relay:message_failed', { error: 'BlueBubbles error: x', message_id: 'm3' })
    await expect(value('counter-relayed')).toHaveText('6')
    await expect(value('counter-failed')).toHaveText('2')

    const base = { lead_id: null, queued_at: null, attachments: null, imessage_gated: false, alert: false }
    shell.on('get_pending_outbound', [
      { ...base, message_id: 'o1', lead_name: 'Ann Lee', phone: '+15550101', body: 'Your visit is tomorrow', type: 'sms' },
      { ...base, message_id: 'o2', lead_name: null, phone: '+15550102', body: 'Office closed today', type: 'alert', alert: true },
    ])
    await shell.emit('relay:outbound_pending', { count: 2 })
    await expect(value('counter-pending')).toHaveText('2')
    const queue = page.locator('.queue-card')
    await expect(queue.nth(0)).toContainText('Ann Lee')
    await expect(queue.nth(0).locator('.badge')).toHaveClass(/badge-success/)
    await expect(queue.nth(1)).toContainText('+15550102')
    await expect(queue.nth(1).locator('.badge')).toHaveClass(/badge-warning/)
    await expect(queue.nth(1)).toContainText('Office closed today')
    await screenshots(page, 'dashboard')
  })

  test('lists the flows from its first second, with no ping since the window opened', async ({ page, shell }) => {
    shell.on('get_relay_status', { ...connectedStatus, flows })
    await page.goto('/')
    const select = page.getByRole('combobox', { name: 'Flow' })
    // No ping comes here, so the flows can only come from the status: the test needs no deadline
    // of its own, which a busy machine would miss.
    await expect(select.locator('option')).toHaveText(['All Flows', 'New patients (3)', 'Recall (5)'])
  })

  test('takes a settled message off the Pending count without waiting for the refresh', async ({ page, shell }) => {
    await page.clock.install({ time: NOW })
    const base = { lead_id: null, lead_name: null, queued_at: null, attachments: null, imessage_gated: false, alert: false }
    const queued = (id: string) => ({ ...base, message_id: id, phone: '+15550101', body: 'Hello ' + id, type: 'sms' })
    let queue = [queued('o1'), queued('o2'), queued('o3')]
    shell.on('get_pending_outbound', () => queue)
    await page.goto('/')
    await page.clock.pauseAt(new Date(NOW.getTime() + 1000))
    const pending = page.getByTestId('counter-pending').locator('.counter-value')
    await expect(pending).toHaveText('3')
    const asked = shell.callsOf('get_pending_outbound').length

    // One relayed through the outbound loop, one confirmed by BlueBubbles' webhook, one skipped:
    // one question to the queue a moment later, long before the 15 s refresh.
    queue = [queued('o3')]
    await shell.emit('relay:message_sent', { message_id: 'o1', phone: '+15550101', type: 'sms', actual_service: null, bb_guid: null })
    await shell.emit('relay:message_sent', { message_id: 'o2', phone: '', via: 'webhook', bb_guid: null })
    await shell.emit('relay:message_skipped', { message_id: 'o9', phone: '+15550109', reason: 'non_imessage' })
    await page.clock.runFor(1500)
    await expect(pending).toHaveText('1')
    expect(shell.callsOf('get_pending_outbound')).toHaveLength(asked + 1)

    queue = []
    await shell.emit('relay:message_uncertain', { message_id: 'o3', phone: '+15550101', reason: 'bb_timeout_unverified' })
    await page.clock.runFor(1500)
    await expect(pending).toHaveText('0')
    await shell.emit('relay:message_failed', { error: 'BlueBubbles error: x', message_id: 'o4' })
    await page.clock.runFor(1500)
    expect(shell.callsOf('get_pending_outbound')).toHaveLength(asked + 3)
  })

  test('shows the current problem with the button that helps', async ({ page, shell }) => {
    await page.goto('/')
    const banner = page.getByRole('alert')
    const label = page.locator('.status-label')
    await expect(banner).toHaveCount(0)
    await expect(label).toHaveText('Connected')

    await shell.emit('relay:connection_error', { error: 'Network error: timed out' })
    await expect(banner).toContainText('Network error: timed out')
    await expect(banner.getByRole('button')).toHaveCount(0)
    await expect(label).toHaveText('Offline')
    await expect(page.locator('.app-header .status-dot')).toHaveClass(/offline/)

    await shell.emit('relay:rate_limited', { retry_after: 30 })
    await expect(banner).toContainText('Rate limited — retrying in 30s')
    await expect(label).toHaveText('Error')

    await shell.emit('relay:ping_ok', { flows, org_id: 'org_1', org_name: 'Acme Dental', relay_phone: null })
    await expect(banner).toHaveCount(0)
    await expect(label).toHaveText('Connected')

    await shell.emit('relay:bb_disconnected', { error: 'BlueBubbles error: Connection failed: refused' })
    await expect(label).toHaveText('iPhone not connected')
    await expect(banner).toContainText('BlueBubbles error: Connection failed: refused')
    await shell.emit('relay:bb_connected', {})
    await expect(banner).toHaveCount(0)

    await shell.emit('relay:auth_error', { error: 'auth' })
    await expect(banner).toContainText('API key is invalid or expired.')
    await expect(label).toHaveText('Error')
    await expect(page.locator('.app-header .status-dot')).toHaveClass(/error/)
    await screenshots(page, 'dashboard-error')
    await banner.getByRole('button', { name: 'Update API Key' }).click()
    await expect(page).toHaveURL(/\/settings$/)
  })

  test('says why nothing is relayed while the webhook port is held, until it is bound', async ({ page, shell }) => {
    const held = 'Port 7829 is in use by another program'
    shell.on('get_relay_status', { ...connectedStatus, connected: false, webhook_port: null, webhook_error: held })
    await page.goto('/')
    const banner = page.getByRole('alert')
    const label = page.locator('.status-label')
    await expect(banner).toContainText(held)
    await expect(banner.getByRole('button')).toHaveCount(0)
    await expect(label).toHaveText('Error')
    await expect(page.locator('.app-header .status-dot')).toHaveClass(/error/)
    await screenshots(page, 'dashboard-webhook-port-held')

    await shell.emit('relay:webhook_error', { error: null })
    await expect(banner).toHaveCount(0)
    await expect(label).toHaveText('Offline')
    await shell.emit('relay:ping_ok', { flows, org_id: 'org_1', org_name: 'Acme Dental', relay_phone: null })
    await expect(label).toHaveText('Connected')

    // A window that opened before start-up's first try hears of it from the event.
    await shell.emit('relay:webhook_error', { error: held })
    await expect(banner).toContainText(held)
    await expect(label).toHaveText('Error')
  })

  test('filters the leads and keeps the filter on every refresh', async ({ page, shell }) => {
    await page.clock.install({ time: NOW })
    shell.on('fetch_leads', ({ flowId }: Record<string, unknown>) => ({
      next_cursor: null,
      leads:
        flowId === 'f2'
          ? [lead('l3', 'Cara Diaz', { flow_id: 'f2', flow_name: 'Recall', needs_reply: true, last_message_at: minutesAgo(59) })]
          : [
              lead('l1', 'Ann Lee', { needs_reply: true, last_message_at: minutesAgo(59) }),
              lead('l2', 'Ben Ode', { last_message_at: minutesAgo(24 * 60), phone: null }),
              lead('l4', 'Dan Fry', { last_message_preview: null }),
            ],
    }))
    await page.goto('/')
    await page.clock.pauseAt(new Date(NOW.getTime() + 1000))
    await shell.emit('relay:ping_ok', { flows, org_id: 'org_1', org_name: 'Acme Dental', relay_phone: null })

    const rows = page.locator('.lead-row')
    await expect(rows).toHaveCount(3)
    await expect(rows.nth(0)).toContainText('Ann Lee')
    await expect(rows.nth(0).getByText('Reply needed')).toBeVisible()
    await expect(rows.nth(0)).toContainText('New patients · Contacted')
    await expect(rows.nth(0).locator('.lead-time')).toHaveText('59m ago')
    await expect(rows.nth(1).locator('.lead-time')).toHaveText('3/9/26')
    await expect(rows.nth(1).getByText('Reply needed')).toHaveCount(0)
    await expect(rows.nth(2).locator('.lead-time')).toHaveText('')
    expect(shell.callsOf('fetch_leads')[0]).toEqual({ flowId: null, needsReply: null })

    const select = page.getByRole('combobox', { name: 'Flow' })
    await expect(select.locator('option')).toHaveText(['All Flows', 'New patients (3)', 'Recall (5)'])
    await select.selectOption({ label: 'Recall (5)' })
    await expect(rows).toHaveCount(1)
    await expect(rows.nth(0)).toContainText('Cara Diaz')
    await page.getByLabel('Needs reply only').check()
    await expect.poll(() => shell.callsOf('fetch_leads').at(-1)).toEqual({ flowId: 'f2', needsReply: true })

    const before = shell.callsOf('fetch_leads').length
    await page.clock.runFor(15_000)
    const refreshes = shell.callsOf('fetch_leads').slice(before)
    expect(refreshes.length).toBeGreaterThanOrEqual(4)
    expect(new Set(refreshes.map((c) => JSON.stringify(c)))).toEqual(new Set([JSON.stringify({ flowId: 'f2', needsReply: true })]))
    await screenshots(page, 'dashboard-leads')

    await page.getByLabel('Needs reply only').uncheck()
    await expect.poll(() => shell.callsOf('fetch_leads').at(-1)).toEqual({ flowId: 'f2', needsReply: null })
    await select.selectOption({ label: 'All Flows' })
    await expect(rows).toHaveCount(3)
    await rows.nth(1).click()
    await expect(page).toHaveURL(/\/conversation\/l2\?flowId=f1&name=Ben(\+|%20)Ode$/)
  })

  test('asks nothing for a filter while not connected', async ({ page, shell }) => {
    await page.clock.install({ time: NOW })
    shell.on('get_relay_status', { ...connectedStatus, connected: false, org_name: null })
    await page.goto('/')
    await page.clock.pauseAt(new Date(NOW.getTime() + 1000))
    await expect(page.getByText('Connect to Kestrun to see your leads.')).toBeVisible()
    // The store's own poll runs whatever the connection; it is the only fetch here.
    await expect.poll(() => shell.callsOf('fetch_leads').length).toBe(1)
    await page.getByLabel('Needs reply only').check()
    await page.clock.runFor(1000)
    expect(shell.callsOf('fetch_leads')).toEqual([{ flowId: null, needsReply: null }])
    await page.clock.runFor(15_000)
    expect(shell.callsOf('fetch_leads').slice(1).every((c) => c.needsReply === true)).toBe(true)
    expect(shell.callsOf('get_pending_outbound')).toHaveLength(1)
  })

  test('shows the live log with its filter and auto-scroll', async ({ page, shell }) => {
    await page.clock.install({ time: NOW })
    const levels = ['INFO', 'DEBUG', 'ERROR', 'WARN']
    const log = Array.from({ length: 200 }, (_, i) => ({
      timestamp: new Date(NOW.getTime() - (200 - i) * 1000).toISOString(),
      level: levels[i % 4],
      target: i % 2 ? 'vessaro_lib::relay' : 'bluebubbles',
      message: `Cycle ${i} finished`,
    }))
    shell.on('get_logs', () => log)
    shell.on('clear_logs', () => {
      log.length = 0
      return null
    })
    await page.goto('/')
    await page.clock.pauseAt(new Date(NOW.getTime() + 1000))
    await page.getByRole('tab', { name: 'Logs' }).click()

    const output = page.getByTestId('log-output')
    const footer = page.locator('.footer')
    const badge = page.getByText('Auto-scroll ON')
    const distanceFromBottom = () => output.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
    await expect(footer).toContainText('200 / 200 entries')
    await expect(badge).toBeVisible()
    await expect.poll(distanceFromBottom).toBeLessThan(1)
    expect(shell.callsOf('get_logs')[0]).toEqual({ limit: 2000 })
    const last = output.locator('.log-line').last()
    await expect(last.locator('.log-level')).toHaveText('WARN ')
    await expect(last.locator('.log-target')).toHaveText('relay')
    await expect(last.locator('.log-time')).toHaveText('11:59:59.000 AM')
    await screenshots(page, 'dashboard-logs')

    await output.evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 39))
    await expect(badge).toBeVisible()
    await output.evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 40))
    await expect(badge).toHaveCount(0)

    log.push(...log.slice(0, 10).map((e, i) => ({ ...e, message: `Late ${i}` })))
    await page.clock.runFor(2000)
    await expect(footer).toContainText('210 / 210 entries')
    expect(await distanceFromBottom()).toBeGreaterThan(100)

    await page.getByRole('button', { name: 'Jump to end' }).click()
    await expect(badge).toBeVisible()
    await expect.poll(distanceFromBottom).toBeLessThan(1)
    log.push({ ...log[0], message: 'Newest' })
    await page.clock.runFor(2000)
    await expect(output.locator('.log-line').last()).toContainText('Newest')
    await expect.poll(distanceFromBottom).toBeLessThan(1)

    await page.getByRole('combobox', { name: 'Level' }).selectOption('WARN')
    await expect(footer).toContainText('52 / 211 entries')
    await page.getByPlaceholder('Filter logs...').fill('RELAY')
    await expect(footer).toContainText('52 / 211 entries')
    await page.getByPlaceholder('Filter logs...').fill('cycle 10')
    await expect(output.locator('.log-line')).toHaveText([/Cycle 103 finished/, /Cycle 107 finished/])
    await page.getByPlaceholder('Filter logs...').fill('nothing like this')
    await expect(output).toHaveText('No logs match your filter.')

    await page.getByRole('button', { name: 'Clear' }).click()
    await expect(output).toHaveText('No logs yet. Activity will appear here in real time.')
    await expect(footer).toContainText('0 / 0 entries')

    await page.getByRole('tab', { name: 'Messages' }).click()
    const fetches = shell.callsOf('get_logs').length
    await page.clock.runFor(6000)
    expect(shell.callsOf('get_logs')).toHaveLength(fetches)
  })
})
