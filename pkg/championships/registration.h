#pragma once
// Driver sign-up: the empty form a visitor fills in, the conditions that show
// its fields, and the registrations CSV.

#include <string>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/formulate.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"

namespace orvalo::championships {

extern const Error ErrNotTakingRegistrations;  // "championships: championship is not taking registrations"
extern const Error ErrEntryListFull;           // "championships: entry list is full"
extern const Error ErrNoSignUpEntryList;       // "championships: entry list does not take sign-ups"
// A submission for a Steam ID that has a stored request, by a visitor not signed in with it.
extern const Error ErrRegistrationBelongsToOther;  // "championships: registration belongs to another Steam ID"

// "accept", "reject", "delete".
inline constexpr std::string_view kRegistrationAccept = "accept";
inline constexpr std::string_view kRegistrationReject = "reject";
inline constexpr std::string_view kRegistrationDelete = "delete";

// A new empty sign-up form of the game's type, its reCAPTCHA box carrying the
// configured site key; ErrNoSignUpEntryList when the entry list takes none.
Expected<record::Any> buildRegistrationForm(const Championship& c);

// The game's conditions and "championships.AskForEmail", "championships.ShowRecaptcha"
// and "championships.ShowGUIDInput", each read when the form is built or
// decoded; c must outlive them.
ExtraShowConditions championshipSignUpFormShowConditions(const Championship& c, bool show_steam_id_input);

// What the browser checks before it posts, checked again for a post that skipped
// it: a name, a 17-digit Steam ID when it was typed, an e-mail when asked for.
std::vector<std::string> SignUpFormProblems(const Championship& c, const RegistrationForm& f, bool steam_id_typed);

// "Date", the game's headings, "Steam ID", "Email", "Status", then each extra
// question; one row per request in stored order.
std::string RegistrationsCSV(const Championship& c);

// The base part of a stored request, or null.
const BaseRegistrationForm* BaseOfRequest(const record::Any& request);

}  // namespace orvalo::championships
