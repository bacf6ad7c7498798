#include "modellform.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kern {

namespace {

const std::string praefix = "qwen35.";

// Truncates toward zero; a value outside int32 is refused rather than wrapped.
int32_t ganz(const GgufModell& m, const std::string& name) {
    double z = metaZahl(m, name);
    if (!(z > -2147483649.0 && z < 2147483648.0))
        throw std::runtime_error("Metadatum ausserhalb des Bereichs: " + praefix + name);
    return static_cast<int32_t>(z);
}

} // namespace

double metaZahl(const GgufModell& m, const std::string& name) {
    auto it = m.meta.find(praefix + name);
    if (it == m.meta.end())
        throw std::runtime_error("Metadatum fehlt: " + praefix + name);
    // A text or a list under a size key would read as 0 or as its length; neither is a size.
    if (it->second.typ == 8 || it->second.typ == 9)
        throw std::runtime_error("Metadatum ist keine Zahl: " + praefix + name);
    return it->second.zahl;
}

Modellform hyperparameterLesen(const GgufModell& m) {
    Modellform f;
    int32_t bloecke = ganz(m, "block_count");
    int32_t mtp = 0;
    if (auto it = m.meta.find(praefix + "nextn_predict_layers"); it != m.meta.end())
        mtp = static_cast<int32_t>(it->second.zahl);
    f.nL = bloecke - mtp;
    f.dim = ganz(m, "embedding_length");
    f.ffn = ganz(m, "feed_forward_length");
    f.nH = ganz(m, "attention.head_count");
    f.nKv = ganz(m, "attention.head_count_kv");
    f.hd = ganz(m, "attention.key_length");
    f.nRot = ganz(m, "rope.dimension_count");
    f.ropeBasis = metaZahl(m, "rope.freq_base");
    f.eps = static_cast<float>(metaZahl(m, "attention.layer_norm_rms_epsilon"));
    f.convK = ganz(m, "ssm.conv_kernel");
    f.dK = ganz(m, "ssm.state_size");
    f.nKH = ganz(m, "ssm.group_count");
    f.nVH = ganz(m, "ssm.time_step_rank");
    f.dInner = ganz(m, "ssm.inner_size");
    if (f.nVH <= 0)
        throw std::runtime_error("Metadatum " + praefix + "ssm.time_step_rank muss groesser als 0 sein");
    f.dV = f.dInner / f.nVH;
    if (f.nL < 0)
        throw std::runtime_error("Metadatum " + praefix +
                                 "nextn_predict_layers ist groesser als block_count");
    // Every layer has tensors of its own, so a count beyond the tensor table is a broken file;
    // without this check the per-layer lookups below would run for billions of layers.
    if (static_cast<size_t>(f.nL) > m.tensoren.size())
        throw std::runtime_error("Metadatum " + praefix + "block_count (" + std::to_string(bloecke) +
                                 ") passt nicht zu den " + std::to_string(m.tensoren.size()) +
                                 " Tensoren der Datei");
    const GgufTensor& aus = tensorHolen(m, "output.weight");
    f.nVok = aus.dims.size() >= 2 ? static_cast<int32_t>(static_cast<uint32_t>(aus.dims[1])) : 1;
    f.istAttn.reserve(static_cast<size_t>(f.nL));
    for (int32_t n = 0; n < f.nL; ++n)
        f.istAttn.push_back(m.tensoren.count("blk." + std::to_string(n) + ".attn_q.weight") != 0);
    return f;
}

bool kvGenau() {
    static const bool wert = [] {
        const char* e = std::getenv("KVT_KV_GENAU");
        return e == nullptr || std::atoi(e) != 0;
    }();
    return wert;
}

} // namespace kern
