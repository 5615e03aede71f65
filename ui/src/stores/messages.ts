import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invokeCommand, listenEvent } from '../bridge'
import type {
  HistoryMessage,
  LeadInfo,
  LeadsResponse,
  MessageHistoryResponse,
  OutboundMessage,
} from '../types'

export interface LeadFilters {
  flowId: string | null
  needsReply: boolean
}

export const useMessagesStore = defineStore('messages', () => {
  const pendingOutbound = ref<OutboundMessage[]>([])
  const leads = ref<LeadInfo[]>([])
  const leadsLoading = ref(false)
  const conversationMessages = ref<HistoryMessage[]>([])
  const conversationLoading = ref(false)
  const conversationHasMore = ref(false)
  const polling = ref(false)

  // The filters the Dashboard has chosen. The background refreshes honour them, so a filtered
  // list is not replaced by the unfiltered one a few seconds after the user picked a filter.
  const leadFilters: LeadFilters = { flowId: null, needsReply: false }

  let pollTimer: ReturnType<typeof setInterval> | null = null
  let refreshListenersRegistered = false

  function setLeadFilters(flowId: string | null, needsReply: boolean) {
    leadFilters.flowId = flowId
    leadFilters.needsReply = needsReply
  }

  async function fetchPending() {
    try {
      pendingOutbound.value = await invokeCommand<OutboundMessage[]>('get_pending_outbound')
    } catch (e) {
      console.warn('Failed to fetch pending outbound:', e)
    }
  }

  async function fetchLeads(flowId?: string, needsReply?: boolean) {
    leadsLoading.value = true
    try {
      const reply = await invokeCommand<LeadsResponse>('fetch_leads', {
        flowId: flowId ?? null,
        needsReply: needsReply ?? null,
      })
      leads.value = reply.leads
    } catch (e) {
      console.warn('Failed to fetch leads:', e)
    } finally {
      leadsLoading.value = false
    }
  }

  // An unticked needs-reply box means no filter, never "false".
  function refreshLeads() {
    return fetchLeads(leadFilters.flowId ?? undefined, leadFilters.needsReply || undefined)
  }

  function startPolling(interval = 5000) {
    if (polling.value) return
    polling.value = true
    void refreshLeads()
    pollTimer = setInterval(() => void refreshLeads(), interval)
    if (!refreshListenersRegistered) {
      refreshListenersRegistered = true
      void listenEvent('relay:message_sent', () => void refreshLeads())
      void listenEvent('relay:inbound_relayed', () => void refreshLeads())
    }
  }

  function stopPolling() {
    polling.value = false
    if (pollTimer !== null) {
      clearInterval(pollTimer)
      pollTimer = null
    }
  }

  // The conversation on screen, and a count of its openings: a history reply is taken only by
  // the opening that asked for it, so a late reply for another lead (or for an earlier visit)
  // never replaces the list shown.
  let shownConversation: string | null = null
  let opening = 0
  let fetchesRunning = 0
  const conversationKey = (flowId: string, leadId: string) => JSON.stringify([flowId, leadId])

  // Opening a conversation starts from an empty list: the previous lead's messages never show
  // under this lead's name, whether its history arrives late, fails or is never asked for.
  function openConversation(flowId: string, leadId: string) {
    shownConversation = conversationKey(flowId, leadId)
    opening += 1
    fetchesRunning = 0
    conversationMessages.value = []
    conversationHasMore.value = false
    conversationLoading.value = false
  }

  // Leaving the page: a reply still on its way is dropped. A page that opened since keeps its own.
  function closeConversation(flowId: string, leadId: string) {
    if (shownConversation !== conversationKey(flowId, leadId)) return
    shownConversation = null
    opening += 1
    fetchesRunning = 0
    conversationLoading.value = false
  }

  async function fetchConversation(flowId: string, leadId: string, limit = 50) {
    if (shownConversation !== conversationKey(flowId, leadId)) openConversation(flowId, leadId)
    const mine = opening
    fetchesRunning += 1
    conversationLoading.value = true
    try {
      const reply = await invokeCommand<MessageHistoryResponse>('fetch_message_history', {
        flowId,
        leadId,
        limit,
      })
      if (opening !== mine) return
      conversationMessages.value = reply.messages
      conversationHasMore.value = reply.has_more
    } catch (e) {
      console.warn('Failed to fetch message history:', e)
    } finally {
      if (opening === mine) {
        fetchesRunning -= 1
        conversationLoading.value = fetchesRunning > 0
      }
    }
  }

  // A send can finish after the user moved on: its echo belongs to the conversation it was
  // sent from, and to no other.
  function appendToConversation(flowId: string, leadId: string, message: HistoryMessage) {
    if (shownConversation === conversationKey(flowId, leadId)) {
      conversationMessages.value.push(message)
    }
  }

  async function sendQuickReply(phone: string, body: string) {
    return invokeCommand<string | null>('send_message_via_bb', { phone, body })
  }

  return {
    pendingOutbound,
    leads,
    leadsLoading,
    conversationMessages,
    conversationLoading,
    conversationHasMore,
    polling,
    setLeadFilters,
    refreshLeads,
    fetchPending,
    fetchLeads,
    startPolling,
    stopPolling,
    openConversation,
    closeConversation,
    fetchConversation,
    appendToConversation,
    sendQuickReply,
  }
})
