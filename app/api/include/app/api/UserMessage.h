#pragma once

// The one way from a failure to the sentence a label shows. Typed failures show their fixed sentence; a
// failure of any other kind (a library's exception, a logic error) shows the generic sentence, and its kind
// goes to the diagnostics without its text, which may hold paths, URLs or values.

#include <QString>

#include <exception>
#include <optional>

namespace kivo::api {

QString userMessage(const std::exception& error);
QString userMessage(const std::exception_ptr& error);

// The sentence of a failure of a known kind (a typed failure, a transport error, a typed error whose text
// reads as a sentence); none for any other, so that a caller can show a sentence of its own instead.
std::optional<QString> knownMessage(const std::exception& error);

// The generic sentence: "The request could not be completed. Please try again."
QString genericMessage();

// Whether `text` reads as a sentence of ours: not empty, no identifier with "_", no URL, no path, no
// bracketed library detail, and it ends as a sentence ends.
bool isUserSentence(const QString& text);

} // namespace kivo::api
