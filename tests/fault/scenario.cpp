/*
 * Turns a 64-bit seed into a fault scenario (messages, the answers their sends get, an ordered
 * list of steps) and renders a scenario as text. make_scenario draws from one random stream, lets
 * add_record_and_copy_faults add to the result from a second stream, then hands the first stream
 * on to add_inbound_hold_steps. Each draw moves its stream on, so adding, dropping or reordering
 * one changes what the same seed gives from there on. The scenario depends on nothing but the seed
 * and the tables here, so a seed is enough to rebuild it. describe only reads the finished
 * scenario.
 */
#include "fault/scenario.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vessaro::fault {
namespace {

// splitmix64: the same sequence on every standard library, unlike the <random> distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // The state moves by a fixed odd step and wraps at 64 bits, so it visits all 2^64 values before
  // it repeats. The mixing below works on a copy and never feeds back into the state.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // below(100) gives 0 to 99, so chance(0) is never true and chance(100) is true every time. One
  // draw is spent whatever the percentage.
  bool chance(unsigned percent) { return below(100) < percent; }
  // Returns a reference into the list, so a caller that passes a temporary has to copy the element
  // within the same statement. The list must not be empty: below(0) would take a remainder by
  // zero.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// A single draw is cut into bands: 50% before the reply, 20% held, 12% during a look-up, 18%
// never. A roll of 81 is DuringLookup and 82 is Never.
EventWhen draw_event(Random& random) {
  const auto roll = random.below(100);
  if (roll < 50) {
    return EventWhen::BeforeReply;
  }
  if (roll < 70) {
    return EventWhen::Held;
  }
  return roll < 82 ? EventWhen::DuringLookup : EventWhen::Never;
}

// Answers come out as 50% Ok, 10% Slow, 25% Error500 and 15% TimeOut. Only the last two spend a
// draw on delivered; for Ok and Slow it keeps its initial value.
SendPlan draw_send(Random& random) {
  SendPlan plan;
  const auto roll = random.below(100);
  if (roll < 50) {
    plan.answer = SendPlan::Answer::Ok;
  } else if (roll < 60) {
    plan.answer = SendPlan::Answer::Slow;
  } else if (roll < 85) {
    plan.answer = SendPlan::Answer::Error500;
    // The answer and the delivery are separate: half of the 500s and 70% of the time-outs still
    // deliver the message, so a failed answer is no proof that nothing was sent.
    plan.delivered = random.chance(50);
  } else {
    plan.answer = SendPlan::Answer::TimeOut;
    plan.delivered = random.chance(70);
  }
  plan.with_temp_guid = draw_event(random);
  plan.without_temp_guid = draw_event(random);
  plan.twice = random.chance(10);
  plan.restart_on_arrival = random.chance(6);
  // Drawn for undelivered sends too, which keeps the number of draws the same; describe mentions
  // it only when the message was delivered.
  plan.in_history = !random.chance(12);
  plan.post_held_on_arrival = random.chance(20);
  return plan;
}

// 45% of plans have no fault, 15% drop the connection, 15% get a 5xx, 10% a 4xx and 15% are slow.
// The three failing kinds then fail once or twice in 60% of cases and every time in the rest.
// Plans without a fault and slow ones return before that draw, so their failures field keeps its
// initial value.
InboundPlan draw_inbound(Random& random) {
  InboundPlan plan;
  plan.twice = random.chance(40);
  const auto roll = random.below(100);
  if (roll < 45) {
    return plan;
  }
  if (roll < 60) {
    plan.fault = InboundFault::Network;
  } else if (roll < 75) {
    plan.fault = InboundFault::ServerError;
    // The list lives until the end of this statement, so the picked status is copied out before
    // the reference dies.
    plan.status = random.pick(std::vector<unsigned>{500, 502, 503});
  } else if (roll < 85) {
    plan.fault = InboundFault::Refused;
    plan.status = random.pick(std::vector<unsigned>{400, 404, 422});
  } else {
    plan.fault = InboundFault::Slow;
    // The point of a slow forward is the second post that arrives meanwhile.
    plan.twice = true;
    return plan;
  }
  // A blip the retries get past, or a cloud that never takes it.
  plan.failures = random.chance(60) ? 1 + static_cast<int>(random.below(2)) : InboundPlan::kAlways;
  return plan;
}

// Incoming messages the relay must hold across restarts and while it is not ready, and reposts
// of one the cloud took. Drawn after every other step, so the rest of a seed's scenario stays as
// it was.
void add_inbound_hold_steps(Random& random, Scenario& scenario) {
  // Returning here leaves six seeds in ten, on average, without such steps. Nothing is drawn from
  // this stream afterwards, so the early return shifts no other draw.
  if (!random.chance(40)) {
    return;
  }
  const int count = 1 + static_cast<int>(random.below(2));
  for (int n = 0; n < count; ++n) {
    Step step;
    const auto roll = random.below(100);
    // Drawn before the kind is looked at, so a Repost spends this draw as well, though it carries
    // no messages.
    const int messages = 1 + static_cast<int>(random.below(2));
    if (roll < 40) {
      step.kind = StepKind::InboundRestart;
      // For InboundRestart 1 means a kill and 0 a clean restart. InboundNotReady below numbers its
      // endings differently, so the two must not be mixed up.
      step.count = random.chance(50) ? 1 : 0;
      for (int i = 0; i < messages; ++i) {
        InboundPlan plan;
        plan.twice = random.chance(40);
        // The cloud fails until the end of the scenario, so the restart finds each message
        // queued or between its retries, never with a forward the cloud took in flight.
        plan.fault = random.chance(50) ? InboundFault::ServerError : InboundFault::Network;
        plan.status = 503;
        plan.failures = InboundPlan::kAlways;
        step.inbound.push_back(plan);
      }
    } else if (roll < 75) {
      step.kind = StepKind::InboundNotReady;
      // 401 stands for a refused key and 0 for no organisation, as describe words them.
      step.status = random.chance(50) ? 401 : 0;
      // What ends the not-ready spell: 0 is ready again, 1 a clean restart, 2 a kill.
      step.count = static_cast<int>(random.below(3));
      for (int i = 0; i < messages; ++i) {
        InboundPlan plan = draw_inbound(random);
        // A slow plan is swapped for a fresh one, which also clears the second post that came with
        // it. The draws it used stay spent.
        if (plan.fault == InboundFault::Slow) {
          plan = InboundPlan{};
        }
        step.inbound.push_back(plan);
      }
    } else {
      step.kind = StepKind::Repost;
      // Minutes until the repost, from 1 to 30.
      step.count = 1 + static_cast<int>(random.below(30));
    }
    // The index runs from 1 to the current size, so nothing lands ahead of the opening Offer and
    // the last value appends. With 8 steps the draw is 0 to 7 and the index 1 to 8. The list must
    // not be empty, which holds because make_scenario puts the Offer in first. The size is read
    // afresh on each turn, so a second step may land on either side of the first.
    const auto at = 1 + random.below(scenario.steps.size());
    scenario.steps.insert(scenario.steps.begin() + static_cast<std::ptrdiff_t>(at), step);
  }
}

// There is no default label, so a compiler that checks enum switches can point at a new answer
// left without a name. The "?" is reached only by a value outside the cases.
const char* answer_name(SendPlan::Answer answer) {
  switch (answer) {
    case SendPlan::Answer::Ok:
      return "ok";
    case SendPlan::Answer::Slow:
      return "slow ok";
    case SendPlan::Answer::Error500:
      return "500";
    case SendPlan::Answer::TimeOut:
      return "time-out";
  }
  return "?";
}

const char* when_name(EventWhen when) {
  switch (when) {
    case EventWhen::BeforeReply:
      return "before reply";
    case EventWhen::Held:
      return "held";
    case EventWhen::DuringLookup:
      return "posted during the next history look-up";
    case EventWhen::Never:
      return "never";
  }
  return "?";
}

std::string joined(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

// A ServerError plan with status 503, 2 failures and a second post reads "answered 503 2 time(s),
// posted twice". The count is left out for plans without a fault and for slow ones, which do not
// use it.
std::string inbound_name(const InboundPlan& plan) {
  std::string fault;
  const std::string times = plan.failures == InboundPlan::kAlways
                                ? std::string("every time")
                                : fmt::format("{} time(s)", plan.failures);
  switch (plan.fault) {
    case InboundFault::None:
      fault = "forwarded";
      break;
    case InboundFault::Network:
      fault = fmt::format("connection dropped {}", times);
      break;
    case InboundFault::ServerError:
    case InboundFault::Refused:
      fault = fmt::format("answered {} {}", plan.status, times);
      break;
    case InboundFault::Slow:
      fault = "forward takes 6 s";
      break;
  }
  return fmt::format("{}{}", fault, plan.twice ? ", posted twice" : "");
}

// None gives an empty string; describe tests for it first and prints no line at all.
const char* record_fault_name(RecordFault fault) {
  switch (fault) {
    case RecordFault::None:
      return "";
    case RecordFault::DiskFullOnArrival:
      return "the record's disk fills as it arrives";
    case RecordFault::LockedOnArrival:
      return "another program locks the record as it arrives";
    case RecordFault::DiskFullOnAck:
      return "the record's disk fills as its ack arrives";
    case RecordFault::LockedOnAck:
      return "another program locks the record as its ack arrives";
  }
  return "?";
}

// The record failing mid-send, the same text typed on the Mac during a chat look-up, and a text
// acknowledged "uncertain" queued again while its request is carried out late. Drawn from a
// stream of their own, so the scenarios of earlier seeds keep every draw they had.
void add_record_and_copy_faults(Scenario& scenario, std::uint64_t seed) {
  // The product wraps at 64 bits. Draws made here cannot shift the main stream, whatever their
  // number.
  Random random(seed * 0x9E3779B97F4A7C15ULL + 29);
  // Plans are visited in the order the container holds them, so that order decides which plan
  // receives which draw.
  for (auto& [body, plans] : scenario.sends) {
    for (auto& plan : plans) {
      if (random.chance(10)) {
        plan.record_fault = random.pick(
            std::vector<RecordFault>{RecordFault::DiskFullOnArrival, RecordFault::LockedOnArrival,
                                     RecordFault::DiskFullOnAck, RecordFault::LockedOnAck});
        // Lasts 1 to 3 cycles. This and the kind of fault are drawn only for plans that get one.
        plan.record_fault_cycles = 1 + static_cast<int>(random.below(3));
      }
    }
  }
  for (const auto& message : scenario.messages) {
    if (random.chance(10)) {
      scenario.typed_during_chat_lookup.push_back(message.id);
    }
  }
  if (!random.chance(15)) {
    return;
  }
  // A message whose text no other message carries, so its sends are its own.
  std::vector<std::size_t> alone;
  // The count includes the message itself, so exactly 1 means no other message has its text.
  for (std::size_t i = 0; i < scenario.messages.size(); ++i) {
    const auto& body = scenario.messages[i].body;
    if (std::count_if(scenario.messages.begin(), scenario.messages.end(),
                      [&](const QueuedMessage& m) { return m.body == body; }) == 1) {
      alone.push_back(i);
    }
  }
  // pick must not be given an empty list, and when every text is shared there is nothing to
  // choose.
  if (alone.empty()) {
    return;
  }
  // Copied rather than referenced, because the push_back below may move the messages in memory
  // while earlier is still needed.
  const auto earlier = scenario.messages[random.pick(alone)];
  QueuedMessage again = earlier;
  // Ids run from m1 without gaps, so size plus one is the next free number: after four messages
  // this one is m5.
  again.id = fmt::format("m{}", scenario.messages.size() + 1);
  scenario.messages.push_back(again);
  scenario.requeued_from[again.id] = earlier.id;
  // The first request times out with nothing delivered and no event to tell its fate. The second
  // is answered 500, and during it the first request is carried out late. Both have the same text,
  // so a copy that turns up must be credited to the right message.
  SendPlan unanswered;
  unanswered.answer = SendPlan::Answer::TimeOut;
  unanswered.delivered = false;
  unanswered.with_temp_guid = EventWhen::Never;
  unanswered.without_temp_guid = EventWhen::Never;
  SendPlan refused;
  refused.answer = SendPlan::Answer::Error500;
  refused.delivered = random.chance(25);
  refused.late_copy_of_earlier = true;
  refused.late_copy_carries_temp_guid = random.chance(50);
  // Replaces the plans drawn for this text, with any record fault set on them above. As no other
  // original message has the text, none of the others loses a plan.
  scenario.sends[earlier.body] = {unanswered, refused};
  // Queued again a few steps on, once the first is settled.
  const auto at = std::min<std::size_t>(scenario.steps.size(), 2 + random.below(3));
  scenario.steps.insert(scenario.steps.begin() + static_cast<std::ptrdiff_t>(at),
                        Step{.kind = StepKind::Offer, .ids = {again.id}});
}

}  // namespace

Scenario make_scenario(std::uint64_t seed) {
  // The multiplier is odd, so under 64-bit wrap-around no two seeds share a starting state. Seed 0
  // starts at 17.
  Random random(seed * 0x2545F4914F6CDD1DULL + 17);
  Scenario scenario;
  scenario.seed = seed;

  // With only two numbers for up to five messages, any three messages must include two to the same
  // phone.
  const std::vector<std::string> phones = {"+15550001001", "+15550001002"};
  const int count = 1 + static_cast<int>(random.below(5));
  for (int i = 0; i < count; ++i) {
    QueuedMessage message;
    message.id = fmt::format("m{}", i + 1);
    message.phone = random.pick(phones);
    message.type = random.chance(70) ? "imessage" : "sms";
    // The index and seed make each text unique unless the loop below copies an earlier one.
    message.body = fmt::format("Viewing reminder {} for seed {}", i + 1, seed);
    // The same text to the same phone again: each send must still settle only itself.
    for (const auto& earlier : scenario.messages) {
      // The phone is compared first, so a draw is spent only on a match. With two earlier messages
      // to this phone, the chance of reusing a text is 1 - 0.6 * 0.6 = 64%. Texts are copied only
      // within one phone, so equal texts imply the same phone.
      if (earlier.phone == message.phone && random.chance(40)) {
        message.body = earlier.body;
        break;
      }
    }
    scenario.messages.push_back(message);
  }
  for (const auto& message : scenario.messages) {
    // Plans are keyed by text, not by message: two messages with the same text append to one list,
    // which then holds two to four plans.
    auto& plans = scenario.sends[message.body];
    const int attempts = 1 + static_cast<int>(random.below(2));
    for (int i = 0; i < attempts; ++i) {
      plans.push_back(draw_send(random));
    }
  }
  // A reminder template sent twice to one phone back to back: one request goes through, the other
  // is answered 500 with nothing delivered; each must settle only itself.
  if (random.chance(30)) {
    const auto phone = random.pick(phones);
    const auto body = fmt::format("Reminder: your viewing is tomorrow at 10 (seed {})", seed);
    // Taken before the pair is added, so after three messages the pair becomes m4 and m5.
    const auto first = static_cast<int>(scenario.messages.size()) + 1;
    const std::string type = random.chance(70) ? "imessage" : "sms";
    for (int i = 0; i < 2; ++i) {
      scenario.messages.push_back(
          {.id = fmt::format("m{}", first + i), .phone = phone, .body = body, .type = type});
    }
    // Both plans are drawn in full and then partly overwritten, so events, double posts and
    // history still vary while the outcome is fixed: one success that delivers, one 500 that does
    // not, and no restart during either.
    SendPlan delivered = draw_send(random);
    delivered.answer = random.chance(80) ? SendPlan::Answer::Ok : SendPlan::Answer::Slow;
    delivered.delivered = true;
    delivered.restart_on_arrival = false;
    SendPlan refused = draw_send(random);
    refused.answer = SendPlan::Answer::Error500;
    refused.delivered = false;
    refused.restart_on_arrival = false;
    // This text begins with "Reminder: " and the others with "Viewing reminder", so the entry is
    // new and ends up with exactly these two plans.
    auto& plans = scenario.sends[body];
    if (random.chance(70)) {
      plans = {delivered, refused};
    } else {
      plans = {refused, delivered};
    }
  }
  scenario.history_with_temp_guid = random.chance(10);

  // Most messages are queued at once, the rest a few cycles later.
  std::vector<std::string> first;
  std::vector<std::string> later;
  std::vector<std::string>* previous = nullptr;
  // Points into scenario.messages, which must not grow during this loop.
  const std::string* previous_body = nullptr;
  for (const auto& message : scenario.messages) {
    // The first message goes into the first batch without a draw, so the opening Offer always has
    // an id. Later messages go there 70% of the time.
    std::vector<std::string>* batch = first.empty() || random.chance(70) ? &first : &later;
    // The back-to-back pair goes out in one batch.
    if (previous_body != nullptr && *previous_body == message.body &&
        message.body.starts_with("Reminder: ")) {
      // previous is set together with previous_body, so it is not null here. The draw for this
      // message has already been spent, so the override shifts nothing. Equal texts from the first
      // loop lack the prefix and may still be split over the two batches.
      batch = previous;
    }
    batch->push_back(message.id);
    previous = batch;
    previous_body = &message.body;
  }
  scenario.steps.push_back({.kind = StepKind::Offer, .ids = first});

  // From 4 to 13 drawn steps, on top of the Offers.
  const int length = 4 + static_cast<int>(random.below(10));
  const int later_at = 1 + static_cast<int>(random.below(static_cast<std::uint64_t>(length)));
  // 429 is listed twice to give it double weight, two picks in six.
  const std::vector<unsigned> poll_failures = {429, 429, 401, 500, 502, 503};
  // The last value is 2^32, one more than 32 unsigned bits can hold; cut to 32 bits it would turn
  // into 0. Zero itself has double weight.
  const std::vector<std::uint64_t> retry_afters = {0, 0, 1, 7, 60, 3600, 4294967296ULL};
  const std::vector<unsigned> ack_failures = {500, 503, 429, 401};
  for (int i = 0; i < length; ++i) {
    // This Offer comes on top of the drawn steps and uses no draw.
    if (i == later_at && !later.empty()) {
      scenario.steps.push_back({.kind = StepKind::Offer, .ids = later});
    }
    Step step;
    // The bands below are cumulative, so a kind's share is its bound minus the one before:
    // PostHeld has 65 - 57 = 8%. Moving one bound changes two shares.
    const auto roll = random.below(100);
    if (roll < 20) {
      step.kind = StepKind::Cycle;
    } else if (roll < 30) {
      step.kind = StepKind::PollFault;
      step.status = random.pick(poll_failures);
      // Drawn whatever the status, though describe shows it only for a 429.
      step.retry_after = random.pick(retry_afters);
    } else if (roll < 40) {
      step.kind = StepKind::AckOutage;
      step.status = random.pick(ack_failures);
      // Three is one acknowledgement's every retry.
      step.count = random.chance(50) ? 3 : 1 + static_cast<int>(random.below(6));
    } else if (roll < 45) {
      step.kind = StepKind::BlueBubblesDown;
    } else if (roll < 57) {
      step.kind = StepKind::Inbound;
      const int count = 1 + static_cast<int>(random.below(2));
      for (int n = 0; n < count; ++n) {
        step.inbound.push_back(draw_inbound(random));
      }
    } else if (roll < 65) {
      step.kind = StepKind::PostHeld;
    } else if (roll < 72) {
      step.kind = StepKind::Reoffer;
      // The queued-again copy joins the messages only after this loop, so a Reoffer never names
      // it.
      step.ids.push_back(random.pick(scenario.messages).id);
    } else if (roll < 80) {
      step.kind = StepKind::Restart;
    } else if (roll < 85) {
      step.kind = StepKind::RestartOnAck;
    } else if (roll < 90) {
      step.kind = StepKind::Wedge;
    } else {
      step.kind = StepKind::RecordFails;
      step.count = 1 + static_cast<int>(random.below(3));
    }
    scenario.steps.push_back(step);
  }
  // This has to stay ahead of the next call: it may insert an Offer, and add_inbound_hold_steps
  // scales its positions by the number of steps it finds. Swapping the two would move steps for
  // the same seed.
  add_record_and_copy_faults(scenario, seed);
  add_inbound_hold_steps(random, scenario);
  return scenario;
}

// Steps are numbered from 1 in their final order, after all insertions, so a number here need not
// match the order in which the steps were drawn.
std::string describe(const Scenario& scenario) {
  std::string text = fmt::format(
      "seed {}{}\n", scenario.seed,
      scenario.history_with_temp_guid ? " (chat history keeps tempGuid on sent copies)" : "");
  for (const auto& message : scenario.messages) {
    text += fmt::format("  message {} → {} [{}] \"{}\"\n", message.id, message.phone, message.type,
                        message.body);
  }
  for (const auto& [body, plans] : scenario.sends) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const auto& plan = plans[i];
      text += fmt::format(
          "  send #{} of \"{}\": {}{}{}, event with tempGuid {}{}, event without {}{}{}\n", i + 1,
          body, answer_name(plan.answer), plan.delivered ? "" : " (not delivered)",
          plan.delivered && !plan.in_history ? " (not in chat history)" : "",
          when_name(plan.with_temp_guid), plan.twice ? " (twice)" : "",
          when_name(plan.without_temp_guid), plan.restart_on_arrival ? ", restart mid-send" : "",
          plan.post_held_on_arrival ? ", held events posted meanwhile" : "");
      if (plan.record_fault != RecordFault::None) {
        text += fmt::format("    and {} for {} cycle(s)\n", record_fault_name(plan.record_fault),
                            plan.record_fault_cycles);
      }
      if (plan.late_copy_of_earlier) {
        text += fmt::format(
            "    and meanwhile the earlier message's request is carried out late "
            "(its event {})\n",
            plan.late_copy_carries_temp_guid ? "with its tempGuid" : "without");
      }
    }
  }
  for (const auto& id : scenario.typed_during_chat_lookup) {
    text += fmt::format("  the text of {} is typed on the Mac during a chat look-up\n", id);
  }
  for (const auto& [again, earlier] : scenario.requeued_from) {
    text += fmt::format("  {} is {} queued again\n", again, earlier);
  }
  int number = 0;
  for (const auto& step : scenario.steps) {
    ++number;
    switch (step.kind) {
      case StepKind::Cycle:
        text += fmt::format("  step {}: cycle\n", number);
        break;
      case StepKind::Offer:
        text += fmt::format("  step {}: cloud queues {}\n", number, joined(step.ids));
        break;
      case StepKind::PollFault:
        text += step.status == 429 ? fmt::format("  step {}: next poll 429 retry_after={}\n",
                                                 number, step.retry_after)
                                   : fmt::format("  step {}: next poll {}\n", number, step.status);
        break;
      case StepKind::AckOutage:
        text +=
            fmt::format("  step {}: next {} acks answered {}\n", number, step.count, step.status);
        break;
      case StepKind::BlueBubblesDown:
        text += fmt::format("  step {}: BlueBubbles refuses connections for a cycle\n", number);
        break;
      // The braces give the vector a scope of its own; without them the later case labels would
      // jump past its initialisation, which C++ rejects.
      case StepKind::Inbound: {
        std::vector<std::string> plans;
        for (const auto& plan : step.inbound) {
          plans.push_back(inbound_name(plan));
        }
        text += fmt::format("  step {}: inbound message(s): {}\n", number, fmt::join(plans, "; "));
        break;
      }
      case StepKind::PostHeld:
        text += fmt::format("  step {}: BlueBubbles posts its held events\n", number);
        break;
      case StepKind::Reoffer:
        text += fmt::format("  step {}: cloud offers {} again\n", number, joined(step.ids));
        break;
      case StepKind::Restart:
        text += fmt::format("  step {}: restart\n", number);
        break;
      case StepKind::RestartOnAck:
        text += fmt::format("  step {}: restart as the next ack arrives\n", number);
        break;
      case StepKind::Wedge:
        text += fmt::format(
            "  step {}: BlueBubbles wedges for a cycle (takes requests, never "
            "answers)\n",
            number);
        break;
      case StepKind::RecordFails:
        text += fmt::format("  step {}: the record's disk is full for {} cycle(s)\n", number,
                            step.count);
        break;
      case StepKind::InboundRestart:
      case StepKind::InboundNotReady: {
        std::vector<std::string> plans;
        for (const auto& plan : step.inbound) {
          plans.push_back(inbound_name(plan));
        }
        const char* then = step.count == 0   ? "ready again"
                           : step.count == 1 ? "clean restart"
                                             : "killed";
        // The ending is worded per kind because count 0 is a clean restart for InboundRestart but
        // "ready again" for InboundNotReady. The then text follows the second numbering and is
        // used only there.
        text +=
            step.kind == StepKind::InboundRestart
                ? fmt::format("  step {}: inbound message(s) {}, then at once a {}\n", number,
                              fmt::join(plans, "; "), step.count == 0 ? "clean restart" : "kill")
                : fmt::format("  step {}: while {}: inbound message(s) {}, then {}\n", number,
                              step.status == 401 ? "the key is refused" : "no organisation",
                              fmt::join(plans, "; "), then);
        break;
      }
      case StepKind::Repost:
        text += fmt::format(
            "  step {}: BlueBubbles posts the first inbound message again, {} "
            "minute(s) later\n",
            number, step.count);
        break;
    }
  }
  return text;
}

}  // namespace vessaro::fault
