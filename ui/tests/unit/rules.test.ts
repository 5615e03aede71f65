import { describe, expect, it } from 'vitest'
import { isValidApiKey } from '../../src/config'
import { relativeTime } from '../../src/components/leadTime'
import { bubbleTime, deliveryMark } from '../../src/components/deliveryMark'
import { flowCountText } from '../../src/pages/flowCount'

const body48 = 'A'.repeat(20) + 'z'.repeat(20) + '0123_-9x'

describe('the API key format', () => {
  it.each([
    ['a prefix and 48 allowed characters', `kst_${body48}`, true],
    ['the same key surrounded by blanks', `  kst_${body48}\t`, true],
    ['47 characters after the prefix', `kst_${body48.slice(1)}`, false],
    ['49 characters after the prefix', `kst_${body48}x`, false],
    ['a character outside the allowed set', `kst_${body48.slice(1)}.`, false],
    ['a blank inside the key', `kst_${body48.slice(1, 24)} ${body48.slice(25)}x`, false],
    ['another prefix', `kes_${body48}`, false],
    ['an upper-case prefix', `KST_${body48}`, false],
    ['an empty text', '', false],
  ])('%s', (_, key, valid) => {
    expect(isValidApiKey(key)).toBe(valid)
  })
})

describe('the relative time of a lead', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  const ago = (ms: number) => new Date(now - ms).toISOString()

  it.each([
    ['no time', null, ''],
    ['an unreadable time', 'yesterday', ''],
    ['59 seconds ago', ago(59_000), 'just now'],
    ['a time in the future', ago(-3_600_000), 'just now'],
    ['one minute ago', ago(60_000), '1m ago'],
    ['59 minutes and 59 seconds ago', ago(59 * 60_000 + 59_000), '59m ago'],
    ['60 minutes ago', ago(60 * 60_000), '1h ago'],
    ['23 hours 59 minutes ago', ago(24 * 3_600_000 - 60_000), '23h ago'],
  ])('%s', (_, iso, text) => {
    expect(relativeTime(iso, now)).toBe(text)
  })

  it('shows the date once a day has passed', () => {
    const iso = ago(24 * 3_600_000)
    expect(relativeTime(iso, now)).toBe(
      new Date(iso).toLocaleDateString(undefined, { dateStyle: 'short' }),
    )
    expect(relativeTime(iso, now)).not.toMatch(/ago|now/)
  })
})

describe('the flow count on the last setup step', () => {
  it.each([
    [0, '0 flows found.'],
    [1, '1 flow found.'],
    [2, '2 flows found.'],
  ])('%i flows', (count, start) => {
    expect(flowCountText(count)).toBe(`${start} Vessaro is running in your menu bar.`)
  })
})

describe('the delivery mark of a message', () => {
  it.each([
    ['outbound', 'delivered', '✓✓'],
    ['outbound', 'sent', '✓'],
    ['outbound', 'failed', '✗'],
    ['outbound', 'read', ''],
    ['outbound', 'queued', ''],
    ['outbound', 'constructor', ''],
    ['outbound', 'toString', ''],
    ['inbound', 'delivered', ''],
    ['inbound', 'sent', ''],
  ])('%s %s', (direction, status, mark) => {
    expect(deliveryMark(direction, status)).toBe(mark)
  })

  it('shows no time for a message without one', () => {
    expect(bubbleTime(null)).toBe('')
    expect(bubbleTime('not a time')).toBe('')
  })
})
