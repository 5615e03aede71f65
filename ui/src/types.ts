export interface FlowInfo {
  id: string
  name: string
  lead_count: number
}

export interface PingResponse {
  org_id: string
  org_name: string
  flows: FlowInfo[]
  relay_phone?: string
}

export interface StatusPayload {
  connected: boolean
  org_name: string | null
  org_id: string | null
  relay_id: string | null
  has_api_key: boolean
  bb_connected: boolean
  base_url: string
  webhook_port: number | null
  relayed_today: number
  failed_today: number
  auth_error: boolean
  flows: FlowInfo[]
  webhook_error: string | null
}

export interface OutboundAttachment {
  download_url: string | null
  mime_type: string | null
  filename: string | null
  storage_path: string | null
  media_category: string | null
  size_bytes: number | null
}

export interface OutboundMessage {
  message_id: string
  lead_id: string | null
  lead_name: string | null
  phone: string
  body: string
  queued_at: string | null
  type: string
  attachments: OutboundAttachment[] | null
  imessage_gated: boolean
  alert: boolean
}

export interface LeadInfo {
  id: string
  name: string
  phone: string | null
  flow_id: string
  flow_name: string
  status_name: string
  needs_reply: boolean
  responded_count: number
  last_message_preview: string | null
  last_message_at: string | null
}

export interface LeadsResponse {
  leads: LeadInfo[]
  next_cursor: string | null
}

export interface HistoryMessage {
  id: string
  direction: string
  body: string
  phone: string
  timestamp: string | null
  status: string
  type?: string | null
  attachments?: unknown[] | null
}

export interface MessageHistoryResponse {
  messages: HistoryMessage[]
  has_more: boolean
}

export interface LogEntry {
  timestamp: string
  level: string
  target: string
  message: string
}
