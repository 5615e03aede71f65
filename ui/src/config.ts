// Kept in step with the core's built-in default: the core starts with this base URL, and the
// Settings toggle sends it back when the local emulator is switched off.
export const DEFAULT_BASE_URL = 'https://kestrun-relay-api.functions.example.com'

export const EMULATOR_BASE_URL = 'http://127.0.0.1:8787'

// The Settings toggle opens "on" when the base URL in force points at this host.
export const EMULATOR_HOST = '127.0.0.1'

export const API_KEY_PREFIX = 'kst_'

const API_KEY_BODY_LENGTH = 48
const API_KEY_PATTERN = new RegExp(`^${API_KEY_PREFIX}[A-Za-z0-9_-]{${API_KEY_BODY_LENGTH}}$`)

// Decides on the trimmed text, since a pasted key often carries surrounding blanks.
export function isValidApiKey(text: string): boolean {
  return API_KEY_PATTERN.test(text.trim())
}

export const PORT_ERROR = 'Port must be a whole number from 1 to 65535.'

export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1 && port <= 65535
}
