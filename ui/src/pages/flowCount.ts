export function flowCountText(count: number): string {
  return `${count} flow${count === 1 ? '' : 's'} found. Vessaro is running in your menu bar.`
}
