// The LSP decoder: rebuilds the quantized LSPs of a forward-LP frame from its two
// index words with the quantizer's own building blocks, keeping its predictor memory
// in step with the encoder's. An erased frame repeats the last good frame's LSFs.
#pragma once

#include "fixed_point/basic_ops.h"
#include "lpc/lsp_quantizer.h"

namespace lark {

// Every memory row and previous_lsf[0 .. 9] := lsf_predictor_init; previous_predictor
// := 0.
void reset_lsp_decoder(LspPredictorMemory& memory, Word* previous_lsf, Word& previous_predictor);

// Decodes one forward-LP frame into lsp[0 .. 9] (Q15). indices: the two LSP words of
// the frame (bit 7 of the first the predictor, bits 0 .. 6 the first-stage index,
// the second the two 5-bit second-stage indices; higher bits are ignored).
// bad != 0 marks the frame erased: the LSFs of the last good frame are repeated
// (previous_lsf, previous_predictor unchanged) and the memory receives the residual
// they imply; otherwise the decoded LSFs and predictor become the previous ones.
// Either way the memory advances by one row. Warnings come only from good frames.
[[nodiscard]] LspStabilityWarnings decode_lsp(const Word* indices, Word* lsp, Word bad,
                                              LspPredictorMemory& memory, Word* previous_lsf,
                                              Word& previous_predictor);

}  // namespace lark
