/*
 * Turns the two index words of a frame into LSPs, or repeats the previous LSFs when the frame is
 * erased. Both branches read the predictor memory as the past frames left it and produce a
 * residual, which enters the memory only afterwards.
 */
#include "lpc/lsp_decoder.h"

#include <array>
#include <cstddef>

#include "lpc/lsp.h"

namespace lark {

void reset_lsp_decoder(LspPredictorMemory& memory, Word* previous_lsf, Word& previous_predictor) {
  reset_lsp_predictor(memory);
  for (std::size_t i = 0; i < lsf_predictor_init.size(); ++i) previous_lsf[i] = lsf_predictor_init[i];
  previous_predictor = 0;
}

LspStabilityWarnings decode_lsp(const Word* indices, Word* lsp, Word bad,
                                LspPredictorMemory& memory, Word* previous_lsf,
                                Word& previous_predictor) {
  std::array<Word, kLpOrder> residual{};
  LspStabilityWarnings warnings;
  if (bad == 0) {
    // With indices[0] = 200, bit 7 selects predictor 1 and the low seven bits give row 72.
    const LsfCodebookIndices chosen = {.predictor = static_cast<Word>(shr16(indices[0], 7) & 1),
                                       .first = static_cast<Word>(indices[0] & 127),
                                       .lower = static_cast<Word>(shr16(indices[1], 5) & 31),
                                       .upper = static_cast<Word>(indices[1] & 31)};
    warnings = reconstruct_lsf(LsfQuantizerTables{}, chosen, memory, previous_lsf, residual.data());
    previous_predictor = chosen.predictor;
  } else {
    const Word p = previous_predictor;
    // Solving for the residual behind the repeated LSFs lets the next frame's prediction start
    // from what was actually output.
    extract_lsf_residual(previous_lsf, residual.data(), ma_predictor[at(p)], memory,
                         ma_predictor_sum_inverse[at(p)]);
  }
  update_lsp_predictor(residual.data(), memory);
  lsf_to_lsp(previous_lsf, lsp, kLpOrder);
  return warnings;
}

}  // namespace lark
