/*
 * Turns a seed into a repeatable fault scenario, and writes a scenario out as text. The messages
 * are drawn first, then the send plans stored under each message's body, then the steps, all from
 * one generator that moves on with each draw. Adding, removing or reordering a draw therefore
 * changes whatever is drawn after it for the same seed. The text side draws nothing and reads only
 * the finished scenario.
 */
#include "fault/scenario.hpp"

#include <fmt/format.h>

namespace vessaro::fault {
namespace {

// splitmix64: the same sequence on every standard library, unlike the <random> distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // Unsigned arithmetic wraps modulo 2^64 here, which the mixing relies on. The state moves on
  // before it is mixed, so a seed of zero works too.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Uses up one draw whatever the percentage: 0 is never true, 100 always is.
  bool chance(unsigned percent) { return below(100) < percent; }
  // The list must not be empty, since `below(0)` would divide by zero. The result refers into the
  // list, so it must not outlive it.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// Out of 100 rolls, 0–54 give BeforeReply, 55–79 Held and 80–99 Never.
EventWhen draw_event(Random& random) {
  const auto roll = random.below(100);
  if (roll < 55) {
    return EventWhen::BeforeReply;
  }
  return roll < 80 ? EventWhen::Held : EventWhen::Never;
}

// `delivered` is drawn only for the two failing answers; Ok and Slow keep its default. A failing
// send thus takes one draw more than a successful one, which shifts everything drawn later.
SendPlan draw_send(Random& random) {
  SendPlan plan;
  const auto roll = random.below(100);
  if (roll < 50) {
    plan.answer = SendPlan::Answer::Ok;
  } else if (roll < 60) {
    plan.answer = SendPlan::Answer::Slow;
  } else if (roll < 85) {
    plan.answer = SendPlan::Answer::Error500;
    plan.delivered = random.chance(50);
  } else {
    plan.answer = SendPlan::Answer::TimeOut;
    plan.delivered = random.chance(70);
  }
  // The two events are drawn independently, so one send may produce both, one or neither; neither
  // comes up about 4 times in 100 (20% of 20%).
  plan.with_temp_guid = draw_event(random);
  plan.without_temp_guid = draw_event(random);
  plan.twice = random.chance(10);
  plan.restart_on_arrival = random.chance(6);
  return plan;
}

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
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new one is left out.
  return "?";
}

const char* when_name(EventWhen when) {
  switch (when) {
    case EventWhen::BeforeReply:
      return "before reply";
    case EventWhen::Held:
      return "held";
    case EventWhen::Never:
      return "never";
  }
  return "?";
}

std::string joined(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

}  // namespace

Scenario make_scenario(std::uint64_t seed) {
  // The multiplier is odd, so different seeds give different starting states even after wrapping;
  // seed 0 starts at 17.
  Random random(seed * 0x2545F4914F6CDD1DULL + 17);
  Scenario scenario;
  scenario.seed = seed;

  const std::vector<std::string> phones = {"+15550001001", "+15550001002"};
  const int count = 1 + static_cast<int>(random.below(5));
  for (int i = 0; i < count; ++i) {
    QueuedMessage message;
    message.id = fmt::format("m{}", i + 1);
    message.phone = random.pick(phones);
    message.type = random.chance(70) ? "imessage" : "sms";
    // The index and seed make this text unique within the scenario unless the loop below replaces
    // it.
    message.body = fmt::format("Viewing reminder {} for seed {}", i + 1, seed);
    // The same text to the same phone again: each send must still settle only itself.
    for (const auto& earlier : scenario.messages) {
      // The chance is drawn only when the phones match. With two earlier messages to this phone, a
      // copy happens 64 times in 100 (1 − 0.6 × 0.6).
      if (earlier.phone == message.phone && random.chance(40)) {
        message.body = earlier.body;
        break;
      }
    }
    scenario.messages.push_back(message);
  }
  for (const auto& message : scenario.messages) {
    // Messages with the same body add to one shared list, so two of them leave two to four plans
    // there, in message order.
    auto& plans = scenario.sends[message.body];
    const int attempts = 1 + static_cast<int>(random.below(2));
    for (int i = 0; i < attempts; ++i) {
      plans.push_back(draw_send(random));
    }
  }

  // Most messages are queued at once, the rest a few cycles later.
  std::vector<std::string> first;
  std::vector<std::string> later;
  for (const auto& message : scenario.messages) {
    (first.empty() || random.chance(70) ? first : later).push_back(message.id);
  }
  // The first message goes into `first` without a draw, because the list is still empty, so this
  // offer always names at least one message.
  scenario.steps.push_back({.kind = StepKind::Offer, .ids = first});

  // 4 to 13 drawn steps; the offers are added on top of these.
  const int length = 4 + static_cast<int>(random.below(10));
  const int later_at = 1 + static_cast<int>(random.below(static_cast<std::uint64_t>(length)));
  // 429 is listed twice to double its weight, to 2 in 6.
  const std::vector<unsigned> poll_failures = {429, 429, 401, 500, 502, 503};
  // The last value is 2^32, one more than 32 unsigned bits hold; cut to that width it would become
  // 0.
  const std::vector<std::uint64_t> retry_afters = {0, 0, 1, 7, 60, 3600, 4294967296ULL};
  const std::vector<unsigned> ack_failures = {500, 503, 429, 401};
  for (int i = 0; i < length; ++i) {
    if (i == later_at && !later.empty()) {
      scenario.steps.push_back({.kind = StepKind::Offer, .ids = later});
    }
    Step step;
    // Each branch covers the rolls from the previous limit up to its own: 60 is past 55 and below
    // 66, so it gives Inbound.
    const auto roll = random.below(100);
    if (roll < 25) {
      step.kind = StepKind::Cycle;
    } else if (roll < 37) {
      step.kind = StepKind::PollFault;
      step.status = random.pick(poll_failures);
      // Drawn for every status, though the description shows it only for 429.
      step.retry_after = random.pick(retry_afters);
    } else if (roll < 49) {
      // The count runs from 1 to 6, with three coming up about 58 times in 100: half outright,
      // plus a sixth of the other half.
      step.kind = StepKind::AckOutage;
      step.status = random.pick(ack_failures);
      // Three is one acknowledgement's every retry.
      step.count = random.chance(50) ? 3 : 1 + static_cast<int>(random.below(6));
    } else if (roll < 55) {
      step.kind = StepKind::BlueBubblesDown;
    } else if (roll < 66) {
      step.kind = StepKind::Inbound;
      step.count = 1 + static_cast<int>(random.below(2));
      step.twice = random.chance(30);
    } else if (roll < 76) {
      step.kind = StepKind::PostHeld;
    } else if (roll < 85) {
      step.kind = StepKind::Reoffer;
      step.ids.push_back(random.pick(scenario.messages).id);
    } else if (roll < 94) {
      step.kind = StepKind::Restart;
    } else {
      step.kind = StepKind::RestartOnAck;
    }
    scenario.steps.push_back(step);
  }
  return scenario;
}

std::string describe(const Scenario& scenario) {
  std::string text = fmt::format("seed {}\n", scenario.seed);
  for (const auto& message : scenario.messages) {
    text += fmt::format("  message {} → {} [{}] \"{}\"\n", message.id, message.phone, message.type,
                        message.body);
  }
  // Plans are grouped by body, not by message, so the send number counts across all messages
  // sharing that text.
  for (const auto& [body, plans] : scenario.sends) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const auto& plan = plans[i];
      text += fmt::format(
          "  send #{} of \"{}\": {}{}, event with tempGuid {}{}, event without {}{}\n", i + 1, body,
          answer_name(plan.answer), plan.delivered ? "" : " (not delivered)",
          when_name(plan.with_temp_guid), plan.twice ? " (twice)" : "",
          when_name(plan.without_temp_guid), plan.restart_on_arrival ? ", restart mid-send" : "");
    }
  }
  int number = 0;
  for (const auto& step : scenario.steps) {
    ++number;
    // A kind without a case here would still take a number but print no line.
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
      case StepKind::Inbound:
        text += fmt::format("  step {}: {} inbound message(s){}\n", number, step.count,
                            step.twice ? ", each posted twice" : "");
        break;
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
    }
  }
  return text;
}

}  // namespace vessaro::fault
