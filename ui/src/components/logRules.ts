import type { LogEntry } from '../types'

export const LOG_LEVELS = ['ALL', 'ERROR', 'WARN', 'INFO', 'DEBUG'] as const

export function filterLogs(entries: LogEntry[], text: string, level: string): LogEntry[] {
  const needle = text.toLowerCase()
  return entries.filter(
    (e) =>
      (level === 'ALL' || e.level === level) &&
      (needle === '' ||
        e.message.toLowerCase().includes(needle) ||
        e.target.toLowerCase().includes(needle)),
  )
}

function sameEntry(a: LogEntry | undefined, b: LogEntry | undefined): boolean {
  if (!a || !b) return a === b
  return a.timestamp === b.timestamp && a.message === b.message
}

// The core's ring holds at most 2000 entries, so a full ring that moved on keeps its length:
// the last entry tells that apart from an unchanged log.
export function takeNewList(
  shown: LogEntry[],
  reply: LogEntry[],
): { take: boolean; scroll: boolean } {
  const lastChanged = !sameEntry(shown[shown.length - 1], reply[reply.length - 1])
  const take = reply.length !== shown.length || lastChanged
  return { take, scroll: take && (reply.length > shown.length || lastChanged) }
}

// A streamed entry; the same entry may also arrive through the next fetch.
export function appendStreamed(shown: LogEntry[], entry: LogEntry): LogEntry[] | null {
  if (sameEntry(shown[shown.length - 1], entry)) return null
  const next = [...shown, entry]
  return next.length > 2000 ? next.slice(next.length - 1500) : next
}

export function shortTarget(target: string): string {
  const tail = target.slice(target.lastIndexOf('::') + 2)
  return target.includes('::') && tail !== '' ? tail : target
}

export function logTime(timestamp: string): string {
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return timestamp
  try {
    return date.toLocaleTimeString(undefined, {
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      fractionalSecondDigits: 3,
    })
  } catch {
    return timestamp
  }
}

export function paddedLevel(level: string): string {
  return level.padEnd(5, ' ')
}
