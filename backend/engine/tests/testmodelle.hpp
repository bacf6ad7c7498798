// The engine's test models: a tiny model of the served architecture with seeded weights, in several
// storage forms, and the broken files the reader and the model form must refuse.
#pragma once

#include "gguf-schreiber.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testgguf {

struct Form {
    int dim = 256;
    int ffn = 512;
    int nH = 4;
    int nKv = 2;
    int hd = 128;
    int nRot = 64;
    int dK = 64;
    int nKH = 2;
    int nVH = 8;
    int dV = 64;
    int convK = 4;
    int nVok = 320;
    // Main layers: true = attention, false = DeltaNet. One MTP layer follows them.
    std::vector<bool> attn = {false, false, false, true};
    int nMtp = 1;
    // Scale of every layer matrix against the embedding. With mtpFolgtHaupt the prediction layer's
    // input projection passes the token embedding through and all final norms are 1, so that with small
    // layers its drafts mostly agree with the model's own choice.
    double schichtSkala = 1.0;
    bool mtpFolgtHaupt = false;
    // Empty: the synthetic vocabulary of `vokabular`. Otherwise byte-level BPE merges learned from this
    // text fill the vocabulary, so that texts like it take as few tokens as with a real model.
    std::string lerntext;
    // With a learned vocabulary: more than 0 makes the model answer every prompt with the same chain
    // of that many learned words, then <|im_end|>, after closing its thinking at once (see antwortKette).
    int kette = 0;
};

// KQuant: Q4_K, Q5_K and Q6_K mixed within the stacked matrices, the value projection of attention in
// Q8_0 (a mixed matrix of parts), the embedding table in Q5_K.
// Roh: the raw-decoder types Q4_0, Q4_1, Q5_0, Q5_1, Q2_K, Q3_K, IQ4_NL and IQ4_XS spread over the
// matrices, stacked where a matrix is stacked; the attention input mixes Q4_0, IQ4_NL and Q8_0 and the
// DeltaNet input four raw types. The embedding table is Q2_K.
enum class Speicher { Q8_0, Bf16, KQuant, Roh };

Schreiber testmodell(const Form& f, Speicher art, uint64_t saat);

// Heads and value heads divisible by two and three, so that one file serves every tensor-parallel
// card count.
Form breiteForm();
// The larger model of the benchmarks: about 115 MB of Q8_0 weights, six layers.
Form grosseForm();

enum class Kaputt { OhneSsm, OhneOutput, TabelleAbgeschnitten, Version1, FalscherTyp, FeldAusFeldern };
std::vector<uint8_t> kaputtesModell(Kaputt art);
// The broken files that reach the model form, with the beginning of the text each is refused with.
struct KaputtFall {
    Kaputt art;
    std::string text;
};
std::vector<KaputtFall> kaputteFaelle();

// The vocabulary of the test models: 256 byte tokens, merges, special tokens.
std::vector<std::string> vokabular(int nVok, std::vector<std::string>* merges);
// The same layout with merges learned from a text: the most frequent neighbouring pair within the
// text's words (split as the engine's pre-tokeniser splits them: letters with one leading space,
// single digits, runs of other marks) is merged first, until the vocabulary holds nVok entries.
std::vector<std::string> gelerntesVokabular(int nVok, const std::string& text,
                                            std::vector<std::string>* merges);

// The model of the chat tests: the Q8_0 test model with a vocabulary of 8192 entries learned from the
// given text.
Form chatForm(std::string lerntext);

// The token ids the model of the form answers with (greedy, whatever the prompt ends with, unless it
// ends inside the chain): "</think>", the chain of learned words, "<|im_end|>". Empty without a chain.
std::vector<int32_t> antwortKette(const Form& f);

} // namespace testgguf
