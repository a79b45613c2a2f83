// The pop-up message queue: messages for the user, shown by starting the
// package's pop-up program with them, each in quotes, as its command line.
#pragma once

// Queues one message (the same text as the last queued one is left out) and
// tries to show the queue at once.
void popup_message(const char* text);
// Shows what is queued when the pop-up program is not running; otherwise the
// queue waits for a later call.
void flush_popup_queue();
