#pragma once

#include "common/Monopoly.h"

namespace Vexaro {

// The process-wide lock that makes the client's ping, poll and pull
// conversations run one after the other (the thread that holds it may take
// it again). Made on first use; it lasts until the process ends.
Monopoly& serverConversationLock();

// Waits without limit until the calling thread holds one more level of it
// (give it up through a MonopolyGuard). The wait ends early only when the
// thread is asked to end (Platform::ThreadTerminated), so a job killed
// while another conversation runs does not hang its kill.
void takeServerConversationLock();

}  // namespace Vexaro
