const MARKS: Record<string, string> = { delivered: '✓✓', sent: '✓', failed: '✗' }

export function deliveryMark(direction: string, status: string): string {
  if (direction !== 'outbound') return ''
  return MARKS[status] ?? ''
}

export function bubbleTime(timestamp: string | null | undefined): string {
  if (!timestamp) return ''
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })
}
