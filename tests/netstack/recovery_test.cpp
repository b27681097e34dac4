// Partial acknowledgements during fast recovery: which ACKs resend the next
// hole, and when recovery ends.
#include <gtest/gtest.h>

#include "netstack/recovery.h"

namespace dovrelinth::netstack::detail {
namespace {

// What lwIP shows before a segment comes in.
struct Before {
  // Fed to BeforeInput as the state before a segment is taken in; the recovery point is the
  // snd_nxt of the first step with fast_retransmit set.
  bool fast_retransmit;
  bool timed_out;
  std::uint32_t snd_nxt;
};
// What it shows after the segment acknowledged new data.
struct After {
  // Fed to OnAcked; a lastack that has reached the recovery point yields no resend.
  std::uint32_t lastack;
  bool unacked_left;
  bool timed_out;
  // Whether OnAcked should ask for the next hole to be resent.
  bool resend;  // expected
};
struct Step {
  Before before;
  After after;
};

TEST(PartialAckRecovery, ResendsEachHoleUntilTheRecoveryPointIsAcknowledged) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Adding 0x2000 wraps past 2^32 to 0x1000, so the acks wrap+0x800 (0xFFFFF800) and wrap+0x1800
  // (0x800) fall on either side of the wrap.
  const std::uint32_t wrap = 0xFFFFF000u;  // sequence numbers that wrap round
  const std::vector<Case> cases = {
      {"outside recovery nothing is resent",
       {{{false, false, 5000}, {2000, true, false, false}},
        {{false, false, 6000}, {3000, true, false, false}}}},
      {"partial ACKs resend, the full one ends recovery",
       {{{true, false, 9000}, {2000, true, false, true}},
        {{true, false, 9500}, {4000, true, false, true}},
        {{true, false, 9800}, {9000, true, false, false}},
        {{false, false, 9900}, {9500, true, false, false}}}},
      {"the recovery point is where sending stood when recovery began",
       {{{true, false, 9000}, {8000, true, false, true}},
        {{true, false, 20000}, {9000, true, false, false}}}},
      {"nothing left unacknowledged ends recovery",
       {{{true, false, 9000}, {5000, false, false, false}},
        {{false, false, 9000}, {6000, true, false, false}}}},
      {"a retransmission timeout ends recovery",
       {{{true, false, 9000}, {3000, true, false, true}},
        {{false, true, 9000}, {4000, true, true, false}},
        {{false, false, 9000}, {5000, true, false, false}}}},
      {"sequence numbers wrap",
       {{{true, false, wrap + 0x2000}, {wrap + 0x800, true, false, true}},
        {{true, false, wrap + 0x2000}, {wrap + 0x1800, true, false, true}},
        {{true, false, wrap + 0x2000}, {wrap + 0x2000, true, false, false}}}},
  };
  for (const auto& c : cases) {
    // A new object per case keeps recovery state from carrying over between cases, while steps
    // within one case share it.
    PartialAckRecovery r;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& [b, a] = c.steps[i];
      // BeforeInput has to come before OnAcked in each step, so OnAcked compares against the state
      // the segment arrived in.
      r.BeforeInput(b.fast_retransmit, b.timed_out, b.snd_nxt);
      EXPECT_EQ(r.OnAcked(a.lastack, a.unacked_left, a.timed_out), a.resend)
          << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace dovrelinth::netstack::detail
