import { expect, fail, screenshots, test, type ShellScript } from './fixtures'

const history = (messages: object[], has_more = false) => ({ messages, has_more })
const msg = (id: string, direction: string, body: string, status: string, timestamp: string | null = '2026-03-10T09:05:00Z') => ({
  id,
  direction,
  body,
  phone: '+15550101',
  timestamp,
  status,
  type: 'sms',
  attachments: null,
})

const thread = [
  msg('h1', 'inbound', 'Hi, can I move my appointment?', 'received'),
  msg('h2', 'outbound', 'Sure, which day suits you?', 'delivered'),
  msg('h3', 'outbound', 'We have Tuesday at 3pm', 'sent'),
  msg('h4', 'outbound', 'Or Wednesday morning', 'failed'),
  msg('h5', 'outbound', 'Read already', 'read', null),
]

const open = '/conversation/l1?flowId=f1&name=Ann%20Lee&phone=%2B15550101'

test.describe('the Conversation page', () => {
  test('shows the history, sends with a local echo and refetches for its own lead', async ({ page, shell }) => {
    shell.on('fetch_message_history', history(thread, true))
    await page.goto(open)
    const bubbles = page.locator('.bubble')
    await expect(bubbles).toHaveCount(5)
    expect(shell.callsOf('fetch_message_history')).toEqual([{ flowId: 'f1', leadId: 'l1', limit: 50 }])
    await expect(page.getByRole('heading', { name: 'Ann Lee', exact: true })).toBeVisible()
    await expect(page.locator('.lead-phone')).toHaveText('+15550101')
    await expect(page.locator('.bubble-row').nth(0)).toHaveClass(/inbound/)
    await expect(page.locator('.bubble-row').nth(1)).toHaveClass(/outbound/)
    await expect(bubbles.nth(0).locator('.bubble-meta')).toHaveText('09:05 AM')
    await expect(bubbles.locator('.bubble-meta')).toHaveText(['09:05 AM', '09:05 AM ✓✓', '09:05 AM ✓', '09:05 AM ✗', ''])
    await screenshots(page, 'conversation')

    shell.on('fetch_message_history', history(thread.slice(0, 2)))
    await page.getByRole('button', { name: 'Load earlier messages' }).click()
    await expect(bubbles).toHaveCount(2)
    expect(shell.callsOf('fetch_message_history')[1]).toEqual({ flowId: 'f1', leadId: 'l1', limit: 55 })
    await expect(page.getByRole('button', { name: 'Load earlier messages' })).toHaveCount(0)

    let releaseSend!: () => void
    shell.on('send_message_via_bb', () => new Promise((resolve) => (releaseSend = () => resolve('bb-guid-1'))))
    const input = page.getByPlaceholder('Type a message...')
    const send = page.getByRole('button', { name: 'Send' })
    await input.press('Enter')
    await expect(send).toBeDisabled()
    await input.fill('  Tuesday works, thanks!  ')
    await send.click()
    await expect(send).toHaveText('...')
    await expect(send).toBeDisabled()
    await expect.poll(() => shell.callsOf('send_message_via_bb')).toEqual([{ phone: '+15550101', body: 'Tuesday works, thanks!' }])
    releaseSend()
    await expect(bubbles).toHaveCount(3)
    await expect(bubbles.nth(2)).toContainText('Tuesday works, thanks!')
    await expect(bubbles.nth(2).locator('.bubble-meta')).toHaveText(/✓$/)
    await expect(input).toHaveValue('')

    const fetches = shell.callsOf('fetch_message_history').length
    await shell.emit('relay:inbound_relayed', { lead_id: 'l9', lead_name: 'Other', phone: '+15550109', status: 'ok' })
    await shell.emit('relay:inbound_relayed', { lead_id: null, lead_name: null, phone: '+15550108', status: 'ok' })
    shell.on('fetch_message_history', history([...thread.slice(0, 2), msg('h6', 'outbound', 'Tuesday works, thanks!', 'delivered'), msg('h7', 'inbound', 'Great', 'received')]))
    await shell.emit('relay:inbound_relayed', { lead_id: 'l1', lead_name: 'Ann Lee', phone: '+15550101', status: 'ok' })
    await expect(bubbles).toHaveCount(4)
    // A refetch for the events of other leads would have come before this lead's one.
    expect(shell.callsOf('fetch_message_history')).toHaveLength(fetches + 1)
    await expect(bubbles.nth(2).locator('.bubble-meta')).toHaveText(/✓✓$/)
    const area = page.getByTestId('message-area')
    await expect.poll(() => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(1)

    // Opened straight from its address, the page's Back would leave the UI altogether: leave it
    // for another page instead. The page left behind stops listening, so a new message for its
    // lead asks for nothing.
    await page.getByRole('link', { name: 'Settings' }).click()
    await expect(page.getByRole('heading', { name: 'Settings', exact: true })).toBeVisible()
    await expect.poll(() => shell.listeners('relay:inbound_relayed')).toBe(0)
    const afterLeaving = shell.callsOf('fetch_message_history').length
    await shell.emitNow('relay:inbound_relayed', { lead_id: 'l1', lead_name: 'Ann Lee', phone: '+15550101', status: 'ok' })
    expect(shell.callsOf('fetch_message_history')).toHaveLength(afterLeaving)
  })

  test('keeps the text after a failed send', async ({ page, shell }) => {
    shell.on('fetch_message_history', history([]))
    shell.on('send_message_via_bb', fail('BlueBubbles error: BlueBubbles not configured'))
    const errors: string[] = []
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
    await page.goto(open)
    await expect(page.getByText('No messages yet for this lead.')).toBeVisible()
    await page.getByPlaceholder('Type a message...').fill('Hello')
    await page.getByPlaceholder('Type a message...').press('Enter')
    await expect.poll(() => errors.some((e) => e.startsWith('Send failed:'))).toBe(true)
    await expect(page.getByPlaceholder('Type a message...')).toHaveValue('Hello')
    await expect(page.locator('.bubble')).toHaveCount(0)
  })

  test('ignores Enter while a send is running', async ({ page, shell }) => {
    shell.on('fetch_message_history', history([]))
    const releases: (() => void)[] = []
    shell.on('send_message_via_bb', () => new Promise((resolve) => releases.push(() => resolve(null))))
    await page.goto(open)
    const input = page.getByPlaceholder('Type a message...')
    await input.fill('Running late')
    await input.press('Enter')
    await expect(page.locator('.compose .btn')).toHaveText('...')
    await input.press('Enter')
    await input.press('Enter')
    releases[0]()
    await expect(page.locator('.bubble')).toHaveCount(1)
    await expect(input).toHaveValue('')
    // A second send from those presses would have been asked for before the first one's echo.
    expect(shell.callsOf('send_message_via_bb')).toHaveLength(1)
  })

  test('cannot send to a lead without a phone', async ({ page, shell }) => {
    shell.on('fetch_message_history', history(thread.slice(0, 1)))
    await page.goto('/conversation/l2?flowId=f1')
    await expect(page.getByRole('heading', { name: 'Lead', exact: true })).toBeVisible()
    await expect(page.getByPlaceholder('Type a message...')).toBeDisabled()
    await expect(page.getByRole('button', { name: 'Send' })).toBeDisabled()
    await expect(page.locator('.bubble')).toHaveCount(1)
  })

  test('asks for no history without a flow', async ({ page, shell }) => {
    await page.goto('/conversation/l3?name=Cara')
    await expect(page.getByText('No messages yet for this lead.')).toBeVisible()
    // The page listens for new messages only after its history is loaded (or not asked for).
    await shell.listening('relay:inbound_relayed')
    expect(shell.callsOf('fetch_message_history')).toEqual([])
  })

  test('keeps the reader in place when earlier messages arrive', async ({ page, shell }) => {
    const numbered = (from: number, to: number) =>
      Array.from({ length: to - from + 1 }, (_, i) => msg(`n${from + i}`, 'inbound', `Message ${from + i}`, 'received'))
    shell.on('fetch_message_history', history(numbered(11, 40), true))
    await page.goto(open)
    const area = page.getByTestId('message-area')
    await expect(page.locator('.bubble')).toHaveCount(30)
    await expect.poll(() => area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(1)

    await area.evaluate((el) => (el.scrollTop = 0))
    const offsetOf = (body: string) =>
      page.getByText(body, { exact: true }).evaluate((el) => el.getBoundingClientRect().top)
    const before = await offsetOf('Message 12')
    shell.on('fetch_message_history', history(numbered(1, 40)))
    await page.getByRole('button', { name: 'Load earlier messages' }).click()
    await expect(page.locator('.bubble')).toHaveCount(40)
    await expect(page.getByRole('button', { name: 'Load earlier messages' })).toHaveCount(0)
    // The message that was at the top stays there (less the button that went away).
    await expect.poll(async () => Math.abs((await offsetOf('Message 12')) - before)).toBeLessThan(60)
    expect(await area.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeGreaterThan(100)
  })
})

test.describe('moving between conversations', () => {
  const lead = (id: string, name: string) => ({
    id,
    name,
    phone: `+1555010${id.slice(-1)}`,
    flow_id: 'f1',
    flow_name: 'New patients',
    status_name: 'Contacted',
    needs_reply: false,
    responded_count: 0,
    last_message_preview: null,
    last_message_at: null,
  })

  // History replies held back until the test lets them go, one queue per lead.
  function heldHistory(shell: ShellScript) {
    const held = new Map<string, ((reply: unknown) => void)[]>()
    shell.on('fetch_message_history', (args: Record<string, unknown>) => new Promise((resolve) => {
      const id = String(args.leadId)
      held.set(id, [...(held.get(id) ?? []), resolve])
    }))
    return {
      release: async (id: string, reply: unknown) => {
        await expect.poll(() => held.get(id)?.length ?? 0).toBeGreaterThan(0)
        await shell.release('fetch_message_history', () => held.get(id)!.shift()!(reply))
      },
    }
  }

  test.beforeEach(async ({ page, shell }) => {
    shell.on('fetch_leads', { leads: [lead('l1', 'Ann Lee'), lead('l2', 'Ben Ode')], next_cursor: null })
    await page.goto('/')
  })

  // The Dashboard stays until the Conversation has loaded: wait for what only the Conversation
  // shows, as a user would.
  const openLead = async (page: import('@playwright/test').Page, name: string) => {
    await page.getByRole('button', { name, exact: true }).click()
    await expect(page.getByRole('heading', { name, exact: true })).toBeVisible()
  }
  const back = (page: import('@playwright/test').Page) => page.getByRole('button', { name: '← Back' }).click()

  test('shows only the open lead’s messages, dropping a late reply for another', async ({ page, shell }) => {
    const ann = history([msg('a1', 'inbound', 'From Ann', 'received')])
    const ben = history([msg('b1', 'inbound', 'From Ben', 'received')])
    const replies = heldHistory(shell)
    const bubbles = page.locator('.bubble')

    await openLead(page, 'Ann Lee')
    await replies.release('l1', ann)
    await expect(bubbles).toHaveText([/From Ann/])

    // A failed history keeps nothing of the previous lead on screen.
    await back(page)
    shell.on('fetch_message_history', fail('Network error: timed out'))
    await openLead(page, 'Ben Ode')
    await expect(page.getByText('No messages yet for this lead.')).toBeVisible()
    await expect(bubbles).toHaveCount(0)

    // A slow one shows an empty list meanwhile, and a reply for the lead left behind is dropped.
    const late = heldHistory(shell)
    await back(page)
    await openLead(page, 'Ann Lee')
    await back(page)
    await openLead(page, 'Ben Ode')
    await expect(page.getByText('Loading messages...')).toBeVisible()
    await late.release('l1', ann)
    await expect(bubbles).toHaveCount(0)
    await expect(page.getByText('Loading messages...')).toBeVisible()
    await late.release('l2', ben)
    await expect(bubbles).toHaveText([/From Ben/])
  })

  test('puts a send’s echo only in the conversation it was sent from', async ({ page, shell }) => {
    shell.on('fetch_message_history', history([]))
    let releaseSend!: () => void
    shell.on('send_message_via_bb', () => new Promise((resolve) => (releaseSend = () => resolve(null))))

    await openLead(page, 'Ann Lee')
    await page.getByPlaceholder('Type a message...').fill('For Ann only')
    await page.getByPlaceholder('Type a message...').press('Enter')
    await expect.poll(() => shell.callsOf('send_message_via_bb')).toEqual([{ phone: '+15550101', body: 'For Ann only' }])
    await back(page)
    await openLead(page, 'Ben Ode')
    await expect(page.getByText('No messages yet for this lead.')).toBeVisible()
    await shell.release('send_message_via_bb', releaseSend)
    await expect(page.locator('.bubble')).toHaveCount(0)
  })
})
