#pragma once

#include "database/models/item_payload.h"

#include <QString>

#include <optional>

namespace quorvan {

// Where a note lives inside an item's payload, for the notes views. A payload is a list of
// field objects, or an object whose "fields" member is that list beside other members; both
// forms are read and written, and everything else in them is kept as it was.
namespace NotePayload {

// A notes or multi-line field, or one labelled "notes" in any case.
bool isNoteLike(const OrderedJson& field);

// The first note-like field (with `fieldKey`, the first whose "key" equals it); null when none.
const OrderedJson* findNoteField(const OrderedJson& payload, const std::optional<QString>& fieldKey);
// Its value as text; empty when there is no such field or no value.
QString noteText(const OrderedJson& payload, const std::optional<QString>& fieldKey);
// The value of the first field object whose "key" equals `fieldKey`, note-like or not; none
// when no field has that key (what a list entry of the note index points at).
std::optional<QString> fieldText(const OrderedJson& payload, const QString& fieldKey);

// The payload without the note-like fields whose key equals `fieldKey` (every note-like field
// when none is given); none when nothing was removed.
std::optional<OrderedJson> withoutNote(const OrderedJson& payload, const std::optional<QString>& fieldKey);

// The payload with the note field's value set to `delta` and its type made "notes"; a field
// {"key": "notes", "label": "Notes", "value": delta, "type": "notes"} is appended when there
// is none. Throws ItemStoreError for a payload of neither form, whose content a note must not
// replace.
OrderedJson withNote(const OrderedJson& payload, const std::optional<QString>& fieldKey,
                     const QString& delta);

} // namespace NotePayload

} // namespace quorvan
