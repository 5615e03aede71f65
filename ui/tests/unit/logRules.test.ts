import { describe, expect, it } from 'vitest'
import {
  appendStreamed,
  filterLogs,
  logTime,
  paddedLevel,
  shortTarget,
  takeNewList,
} from '../../src/components/logRules'
import type { LogEntry } from '../../src/types'

const entry = (n: number, level = 'INFO', target = 'vessaro_lib::relay', message = `line ${n}`) => ({
  timestamp: `2026-03-10T12:00:${String(n % 60).padStart(2, '0')}.${String(n).padStart(3, '0')}Z`,
  level,
  target,
  message,
})

describe('log filtering', () => {
  const entries: LogEntry[] = [
    entry(1, 'ERROR', 'vessaro_lib::relay', 'Ping failed: Network error'),
    entry(2, 'WARN', 'vessaro_lib::webhook_server', 'Queue is full'),
    entry(3, 'INFO', 'bluebubbles', 'Connected to BlueBubbles'),
    entry(4, 'DEBUG', 'vessaro_lib::relay', 'cycle'),
    entry(5, 'WARNING', 'other', 'not quite a warn'),
  ]
  const messagesOf = (list: LogEntry[]) => list.map((e) => e.message)

  it.each([
    ['everything for ALL and no text', '', 'ALL', [1, 2, 3, 4, 5]],
    ['only the exact level', '', 'WARN', [2]],
    ['a text in the message, whatever its case', 'PING', 'ALL', [1]],
    ['a text in the target', 'webhook', 'ALL', [2]],
    ['text and level together', 'relay', 'DEBUG', [4]],
    ['nothing for a text found only in the level', 'debug', 'ALL', []],
    ['nothing for a text found only in the time', '12:00', 'ALL', []],
  ])('keeps %s', (_, text, level, kept) => {
    expect(messagesOf(filterLogs(entries, text, level))).toEqual(
      messagesOf(entries.filter((_, i) => kept.includes(i + 1))),
    )
  })
})

describe('taking a fetched log', () => {
  const list = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => entry(from + i))

  it.each([
    ['an unchanged log', list(0, 5), list(0, 5), { take: false, scroll: false }],
    ['a log that grew', list(0, 5), list(0, 6), { take: true, scroll: true }],
    ['a first fetch', [], list(0, 3), { take: true, scroll: true }],
    ['a full ring that moved on', list(0, 2000), list(1, 2001), { take: true, scroll: true }],
    ['a log cleared elsewhere', list(0, 5), [], { take: true, scroll: true }],
    ['an empty log still empty', [], [], { take: false, scroll: false }],
  ])('%s', (_, shown, reply, outcome) => {
    expect(takeNewList(shown, reply)).toEqual(outcome)
  })

  it('tells entries apart by time and message', () => {
    const shown = [entry(1)]
    expect(takeNewList(shown, [{ ...entry(1), message: 'other' }]).take).toBe(true)
    expect(takeNewList(shown, [{ ...entry(1), level: 'WARN' }]).take).toBe(false)
  })
})

describe('a streamed log entry', () => {
  it('is ignored when it repeats the last one shown', () => {
    expect(appendStreamed([entry(1), entry(2)], { ...entry(2) })).toBeNull()
  })

  it('is appended, and a list over 2000 is cut to its newest 1500', () => {
    const shown = Array.from({ length: 2000 }, (_, i) => entry(i))
    const next = appendStreamed(shown, entry(5000))!
    expect(next).toHaveLength(1500)
    expect(next[1499]).toEqual(entry(5000))
    expect(next[0]).toEqual(entry(501))
    expect(appendStreamed(shown.slice(0, 10), entry(5000))).toHaveLength(11)
  })
})

describe('a log line', () => {
  it.each([
    ['vessaro_lib::relay', 'relay'],
    ['a::b::c', 'c'],
    ['bluebubbles', 'bluebubbles'],
    ['broken::', 'broken::'],
  ])('shows %s as %s', (target, short) => {
    expect(shortTarget(target)).toBe(short)
  })

  it('pads the level to five characters', () => {
    expect(paddedLevel('WARN')).toBe('WARN ')
    expect(paddedLevel('ERROR')).toBe('ERROR')
  })

  it('shows an unreadable time as it came', () => {
    expect(logTime('garbled')).toBe('garbled')
    expect(logTime('2026-03-10T12:00:01.234Z')).toMatch(/234/)
  })
})
