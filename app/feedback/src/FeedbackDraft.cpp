#include "app/feedback/FeedbackDraft.h"

#include <map>

namespace kivo::feedback {

namespace {

// Keyed by the account's user identifier; nobody signed in is the empty key.
std::map<std::string, FeedbackDraft>& drafts() {
    static std::map<std::string, FeedbackDraft> kept;
    return kept;
}

} // namespace

void FeedbackDrafts::keep(const std::optional<std::string>& owner, FeedbackDraft draft) {
    drafts().insert_or_assign(owner.value_or(std::string()), std::move(draft));
}

std::optional<FeedbackDraft> FeedbackDrafts::take(const std::optional<std::string>& owner) {
    auto& kept = drafts();
    const auto found = kept.find(owner.value_or(std::string()));
    if (found == kept.end())
        return std::nullopt;
    FeedbackDraft draft = std::move(found->second);
    kept.erase(found);
    return draft;
}

} // namespace kivo::feedback
