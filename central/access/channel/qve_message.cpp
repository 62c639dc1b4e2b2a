/*
 * Frees event and message records, handing a message's Data back to the transport allocator before
 * deleting its record.
 */
#include "central/access/channel/qve_message.h"

#include "central/access/channel/qve_telegram.h"

void QvEFreeMessage(QvEMessage* message) {
  if (!message) return;
  QvETransportFree(message->Data);
  delete message;
}

void QvEFreeEvent(QvEEvent* event, bool free_contents) {
  if (!event) return;
  if (free_contents) QvEFreeMessage(event->Message);
  delete event;
}
