#pragma once
// The championship export file: one JSON object, {"Championship": the record as
// stored, "Presets": the event presets in event order}. It leaves one
// installation through the export and enters another (or the same) through the
// import, which keeps its IDs, so importing a file twice writes the same records.

#include <string>
#include <string_view>

#include "libs/core/error.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/presets_record.h"
#include "pkg/championships/championship.h"

namespace orvalo::championships {

extern const Error ErrGameNotFound;  // "championships: game not found"
extern const Error ErrExportNilID;   // "championships: export file holds a nil ID"

// What leaves the installation: the server password override off, no sign-up
// e-mail, every round locked (its lines as they stand).
void PrepareForExport(Championship& c);
// The export file's text (two-space indentation, "<>&" escaped, a closing line
// feed); the events' attached presets go into "Presets".
Expected<std::string> EncodeChampionshipExport(const Championship& c);

// A preset of the file, read over a blank preset holding the default payload
// of the configured game, so payload fields the file lacks keep the game's
// defaults. ErrGameNotFound without a registered game of that name.
Expected<Preset> ReadExportPreset(const record::Json& j);

}  // namespace orvalo::championships
