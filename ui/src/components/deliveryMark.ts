// A Map, not an object literal: a status is the cloud's text, and one such as "constructor" must
// not find something on the object's prototype and show it as a mark.
const MARKS = new Map([
  ['delivered', '✓✓'],
  ['sent', '✓'],
  ['failed', '✗'],
])

export function deliveryMark(direction: string, status: string): string {
  if (direction !== 'outbound') return ''
  return MARKS.get(status) ?? ''
}

export function bubbleTime(timestamp: string | null | undefined): string {
  if (!timestamp) return ''
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })
}
