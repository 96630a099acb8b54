#include "platform/trust_store.hpp"

namespace quarvo::platform {
namespace {

// The Windows store asks the user in a dialog of its own; NSS databases ask nothing, so here the
// texts name the database instead of the dialog.
constexpr TrustStoreTexts kTexts[] = {
    {
        "Windows didn't add the Quarvo certificate authority. Enable HTTPS again and choose Yes in "
        "the Windows dialog.",
        "Windows didn't remove the Quarvo certificate authority. Try again and choose Yes in the "
        "Windows dialog.",
        "Windows doesn't trust the Quarvo certificate authority yet. Enable HTTPS again to add it.",
    },
    {
        "The Quarvo certificate authority wasn't added to all your certificate databases "
        "(~/.pki/nssdb and Firefox's profiles). Enable HTTPS again.",
        "The Quarvo certificate authority wasn't removed from all your certificate databases "
        "(~/.pki/nssdb and Firefox's profiles). Try again.",
        "Your certificate databases (~/.pki/nssdb and Firefox's profiles) don't all trust the "
        "Quarvo certificate authority yet. Enable HTTPS again to add it.",
    },
};

}  // namespace

const TrustStoreTexts& windows_trust_store_texts() { return kTexts[0]; }
const TrustStoreTexts& nss_trust_store_texts() { return kTexts[1]; }

}  // namespace quarvo::platform
