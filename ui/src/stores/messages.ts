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

  async function fetchConversation(flowId: string, leadId: string, limit = 50) {
    conversationLoading.value = true
    try {
      const reply = await invokeCommand<MessageHistoryResponse>('fetch_message_history', {
        flowId,
        leadId,
        limit,
      })
      conversationMessages.value = reply.messages
      conversationHasMore.value = reply.has_more
    } catch (e) {
      console.warn('Failed to fetch message history:', e)
    } finally {
      conversationLoading.value = false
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
    fetchConversation,
    sendQuickReply,
  }
})
