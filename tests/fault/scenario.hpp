#pragma once

// One randomized fault scenario: the messages the cloud queues, how BlueBubbles answers each send
// of them, and the steps the harness takes between the outbound loop's cycles. Everything follows
// from the seed, so a failing scenario is replayed from its seed alone.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vessaro::fault {

struct QueuedMessage {
  std::string id;
  std::string phone;
  std::string body;
  std::string type;  // "imessage" or "sms"
};

// Where one new-message event of a sent copy goes. DuringLookup: held back until the relay next
// reads a chat's history to settle a send (the look-up after a failed request, a verification),
// and posted while that read is under way.
enum class EventWhen { BeforeReply, Held, DuringLookup, Never };

// The record of sends fails in the middle of a send, for `record_fault_cycles` cycles: as the
// send's request arrives (after its entry was written, before its outcome is), or as its
// acknowledgement does (before the relay notes that the cloud took it). The disk is full, or
// another program holds the database's write lock.
enum class RecordFault { None, DiskFullOnArrival, LockedOnArrival, DiskFullOnAck, LockedOnAck };

// How BlueBubbles takes one send request.
struct SendPlan {
  enum class Answer { Ok, Slow, Error500, TimeOut };
  Answer answer = Answer::Ok;
  // False: the request arrived but the text never went out.
  bool delivered = true;
  // The real server's two events: the one carrying the temporary GUID, the one without.
  EventWhen with_temp_guid = EventWhen::BeforeReply;
  EventWhen without_temp_guid = EventWhen::BeforeReply;
  // The event with the temporary GUID is posted a second time.
  bool twice = false;
  // The relay is killed while this request is held.
  bool restart_on_arrival = false;
  // False: the copy went out but the chat history the relay reads never shows it.
  bool in_history = true;
  // While this request is held, BlueBubbles posts the events it held back of earlier sends.
  bool post_held_on_arrival = false;
  RecordFault record_fault = RecordFault::None;
  int record_fault_cycles = 0;
  // While this request is held, BlueBubbles carries out late the undelivered request of an
  // earlier message of the same text (one acknowledged "uncertain"): its copy appears in the chat
  // and its event is posted, with that request's temporary GUID or without.
  bool late_copy_of_earlier = false;
  bool late_copy_carries_temp_guid = false;
};

// How the cloud takes the forwards of one incoming message.
enum class InboundFault {
  None,
  Network,      // the connection drops before an answer
  ServerError,  // answered `status` (5xx)
  Refused,      // answered `status` (4xx): never worth a retry
  Slow,         // the forward takes over five seconds; BlueBubbles' second post arrives meanwhile
};

// One incoming message as BlueBubbles posts it.
struct InboundPlan {
  // Forward attempts that fail with Network, ServerError or Refused;
  // `kAlways` for a cloud that never takes it.
  static constexpr int kAlways = 1000;
  InboundFault fault = InboundFault::None;
  unsigned status = 0;
  int failures = 0;
  // BlueBubbles posts the message twice, as it does.
  bool twice = false;
};

enum class StepKind {
  Cycle,            // one more cycle, nothing new
  Offer,            // the cloud queues `ids`
  PollFault,        // the next poll is answered `status` (429 with `retry_after`)
  AckOutage,        // the next `count` acknowledgements are answered `status`
  BlueBubblesDown,  // the next cycle's sends find nothing listening
  Inbound,          // BlueBubbles posts the incoming messages of `inbound`
  PostHeld,         // BlueBubbles posts the events it held back
  Reoffer,          // the cloud offers `ids` again, settled or not
  Restart,          // a new relay over the same data folder, between cycles
  RestartOnAck,     // the relay is killed as its next acknowledgement arrives
  Wedge,            // in the next cycle BlueBubbles takes every request and never answers
  RecordFails,      // the record of sends cannot be written for the next `count` cycles
  // The incoming messages of `inbound` are posted and the relay restarts at once, cleanly
  // (`count` 0) or killed (`count` 1), while they are queued or their forwards retried.
  InboundRestart,
  // The incoming messages of `inbound` arrive while the relay is not ready: no organisation known
  // (`status` 0) or the key refused (`status` 401); then the relay becomes ready (`count` 0) or
  // restarts, cleanly (1) or killed (2).
  InboundNotReady,
  // BlueBubbles posts the first incoming message again, `count` minutes later.
  Repost,
};

struct Step {
  StepKind kind = StepKind::Cycle;
  std::vector<std::string> ids = {};
  unsigned status = 0;
  std::uint64_t retry_after = 0;
  int count = 0;
  std::vector<InboundPlan> inbound = {};
};

struct Scenario {
  std::uint64_t seed = 0;
  std::vector<QueuedMessage> messages;
  // By body: the plans of its first, second, … send request, in arrival order. Requests beyond
  // the plans are answered Ok with both events before the reply.
  std::map<std::string, std::vector<SendPlan>> sends;
  std::vector<Step> steps;
  // BlueBubbles' chat history keeps the temporary GUID on sent copies. The real server's never
  // does, so only the scenarios drawn with this say so.
  bool history_with_temp_guid = false;
  // Messages whose text is typed on the Mac (a copy from this Mac that no send made) while the
  // relay looks up the chat of their phone for a send, once each.
  std::vector<std::string> typed_during_chat_lookup;
  // A message queued again later under a new id, as a user re-queues a text acknowledged
  // "uncertain": the new id, and the earlier one.
  std::map<std::string, std::string> requeued_from;
};

Scenario make_scenario(std::uint64_t seed);

// The scenario as a reader replays it: one line per message, plan and step.
std::string describe(const Scenario& scenario);

}  // namespace vessaro::fault
