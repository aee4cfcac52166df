// The JSON replies of the binary and assembler exports, keys in record order.
#pragma once

#include <string>

#include "export/asm_export.hpp"
#include "export/binary_export.hpp"

namespace tess {

// Compact JSON text. The byte lists are written straight into the text: a JSON
// node per byte would cost more than the export itself.
std::string binary_export_reply(const BinaryExportResult& result);
std::string plain_text_export_reply(const PlainTextExportResult& result);

}  // namespace tess
