import type { ShellEvent } from '../../src/shell/internals'

type Handler = (event: ShellEvent) => void
type Answer = (args: Record<string, unknown>) => unknown

// Stands in for the window shell: commands answered from a table (a thrown string becomes the
// command's error text), events delivered on demand.
export class FakeShell {
  answers = new Map<string, Answer>()
  calls: { cmd: string; args: Record<string, unknown> }[] = []
  handlers = new Map<string, Set<Handler>>()

  install() {
    window.__VESSARO_INTERNALS__ = {
      invoke: async (cmd, args) => {
        this.calls.push({ cmd, args })
        const answer = this.answers.get(cmd)
        if (!answer) throw `Command ${cmd} not found`
        return answer(args)
      },
      listen: async (event, handler) => {
        const set = this.handlers.get(event) ?? new Set()
        set.add(handler)
        this.handlers.set(event, set)
        return () => set.delete(handler)
      },
    }
    return this
  }

  answer(cmd: string, answer: Answer) {
    this.answers.set(cmd, answer)
    return this
  }

  emit(event: string, payload: unknown = {}) {
    for (const h of this.handlers.get(event) ?? []) h({ event, payload })
  }

  callsOf(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
  }

  reset() {
    this.answers.clear()
    this.calls = []
    this.handlers.clear()
  }
}

export const flushPromises = () => new Promise<void>((resolve) => setTimeout(resolve, 0))
