/*
 * Computes BCH parity for 1028-byte units in the slowest, plainest way. The constructor builds the
 * field tables, multiplies out the generator and packs it into words; parity() then clocks a unit
 * through raw(), applies the adjustment and cuts the words into bytes. Nothing changes after
 * construction, so one object can serve any number of units.
 */
#pragma once
// The BCH encoder written literally as a bit-serial shift register: one step
// per input bit, a word-wise XOR of the packed generator. It is the definition
// the fast encoders must match bit for bit, and the baseline of the benchmark.
#include <cstdint>
#include <cstring>
#include <vector>

namespace bchref {

class CBitSerialBch {
public:
    explicit CBitSerialBch(int t)
    {
        const int m = 14, n = (1 << m) - 1;
        const int prim[15] = {1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1};
        // alpha_to[i] holds the i-th power of the field's root as a 14-bit polynomial, and
        // index_of is the inverse table, so multiplication becomes adding exponents modulo n.
        std::vector<int> alpha_to(n + 1), index_of(n + 1);
        int mask = 1;
        alpha_to[m] = 0;
        for (int i = 0; i < m; ++i) {
            alpha_to[i] = mask;
            index_of[alpha_to[i]] = i;
            if (prim[i])
                alpha_to[m] ^= mask;
            mask <<= 1;
        }
        index_of[alpha_to[m]] = m;
        mask >>= 1;
        for (int i = m + 1; i < n; ++i) {
            // When bit 13 is set, doubling would reach x^14; that bit is dropped and x^14 is
            // replaced by its reduced form, alpha_to[m].
            alpha_to[i] = alpha_to[i - 1] >= mask ? alpha_to[m] ^ ((alpha_to[i - 1] ^ mask) << 1) : alpha_to[i - 1] << 1;
            index_of[alpha_to[i]] = i;
        }
        // Zero has no exponent, which is why the product loop below tests g[i] before looking it
        // up.
        index_of[0] = -1;

        // Marks exponents 1 to 2t and their repeated doublings. The table removes duplicates: for
        // t = 1, both 1 and 2 lead to the same 14 exponents, giving degree 14.
        std::vector<char> root(n, 0);
        for (int i = 1; i <= 2 * t; ++i)
            for (int j = 0; j < m; ++j)
                root[(int64_t(i) << j) % n] = 1;
        std::vector<int> g = {1};  // g[i] is the coefficient of x^i
        for (int r = 1; r < n; ++r) {
            if (!root[r])
                continue;
            std::vector<int> h(g.size() + 1, 0);
            for (size_t i = 0; i < g.size(); ++i) {
                // Multiplies g by (x + alpha^r): the shifted copy is the x part, the line below
                // adds the alpha^r part.
                h[i + 1] ^= g[i];
                if (g[i])
                    h[i] ^= alpha_to[(index_of[g[i]] + r) % n];
            }
            g = h;
        }
        m_deg = int(g.size()) - 1;
        // Rounds 14t bits up to bytes; t = 5 gives 70 bits, so 8 + 1 = 9.
        m_bytes = (14 * t) / 8 + (t % 4 ? 1 : 0);
        m_words = (m_bytes + 3) / 4;
        m_ggx.assign(size_t(m_words), 0);
        // The order is reversed: bit 0 stands for the highest power below the leading one. The
        // constant term is left out because raw() sets that bit itself.
        for (int k = 0; k <= m_deg - 2; ++k)
            m_ggx[size_t(k / 32)] |= uint32_t(g[size_t(m_deg - 1 - k)] & 1) << (k % 32);
        m_gen = g;
        // Must come last, as raw() needs the sizes and the packed generator. XOR with the
        // complement turns the parity of an all-0xFF unit into all 0xFF; at other strengths
        // m_adjust stays empty.
        if (t == 16 || t == 24 || t == 60) {
            std::vector<uint8_t> ff(1028, 0xFF);
            std::vector<uint32_t> r = raw(ff.data());
            m_adjust.resize(r.size());
            for (size_t i = 0; i < r.size(); ++i)
                m_adjust[i] = ~r[i];
        }
    }

    int degree() const { return m_deg; }
    int parity_bytes() const { return m_bytes; }
    const std::vector<int>& generator() const { return m_gen; }

    // Parity bytes of one 1028-byte unit.
    std::vector<uint8_t> parity(const uint8_t* unit) const
    {
        std::vector<uint32_t> r = raw(unit);
        for (size_t i = 0; i < m_adjust.size(); ++i)
            r[i] ^= m_adjust[i];
        std::vector<uint8_t> out(static_cast<size_t>(m_bytes));
        for (int q = 0; q < m_bytes; ++q)
            out[size_t(q)] = uint8_t(r[size_t(q / 4)] >> (8 * (q % 4)));
        return out;
    }

private:
    std::vector<uint32_t> raw(const uint8_t* unit) const
    {
        std::vector<uint32_t> r(size_t(m_words), 0);
        const int top = m_deg - 1;
        for (int byte = 0; byte < 1028; ++byte)
            for (int bit = 0; bit < 8; ++bit) {
                uint32_t f = ((unit[byte] >> bit) & 1u) ^ (r[0] & 1u);
                // Ascending order matters: each word takes its new top bit from the next word
                // before that one is shifted.
                for (int k = 0; k < m_words - 1; ++k)
                    r[size_t(k)] = (r[size_t(k)] >> 1) | (r[size_t(k + 1)] << 31);
                r[size_t(m_words - 1)] >>= 1;
                if (f)
                    for (int k = 0; k < m_words; ++k)
                        r[size_t(k)] ^= m_ggx[size_t(k)];
                // The feedback bit enters at the register's top end; for t = 16 that is bit 223,
                // which is bit 31 of word 6.
                uint32_t& w = r[size_t(top / 32)];
                w = (w & ~(1u << (top % 32))) | (f << (top % 32));
            }
        return r;
    }

    int m_deg = 0;
    int m_bytes = 0;
    int m_words = 0;
    std::vector<int> m_gen;
    std::vector<uint32_t> m_ggx;
    std::vector<uint32_t> m_adjust;
};

}  // namespace bchref
