#pragma once

// The one way from a failure to the sentence a label shows. Typed failures show their fixed sentence; a
// failure of any other kind (a library's exception, a logic error) shows the generic sentence, and its kind
// goes to the diagnostics without its text, which may hold paths, URLs or values.

#include <QString>

#include <exception>

namespace kivo::api {

QString userMessage(const std::exception& error);
QString userMessage(const std::exception_ptr& error);

// The generic sentence: "The request could not be completed. Please try again."
QString genericMessage();

// Whether `text` reads as a sentence of ours: not empty, no identifier with "_", no URL, no path, no
// bracketed library detail, and it ends as a sentence ends.
bool isUserSentence(const QString& text);

} // namespace kivo::api
