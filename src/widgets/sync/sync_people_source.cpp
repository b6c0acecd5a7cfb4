/*
 * Checks every contact for a non-empty e-mail first, so a later contact's e-mail wins over the
 * first contact's name.
 */
#include "widgets/sync/sync_people_source.h"

namespace quorvan::syncui {

QString SharingUser::displayLabel() const
{
    for (const db::SharingContact& c : contacts) {
        if (c.contactEmail && !c.contactEmail->isEmpty()) {
            return *c.contactEmail;
        }
    }
    if (!contacts.isEmpty()) {
        return contacts.first().contactName;
    }
    return userIdHash;
}

} // namespace quorvan::syncui
