/*
 * Defines the one closed-queue error that all Queue<T> types share.
 */
#include "internal/rt/queue.h"

namespace brelmoth::rt {

const Error ErrQueueClosed("queue closed");

}  // namespace brelmoth::rt
