#!/usr/bin/env python3
"""Writes the fixed inputs of the test suite into tests/data/.

Everything is made here from a 64-bit generator and integer arithmetic only,
so the same bytes come out on any machine and any Python 3; no text of anyone
else is copied in.  The files are committed: tests read them, and the golden
archives under tests/golden/ were made from them (scripts/make_golden.sh).
Rewriting them changes nothing that is already committed, so only run this to
add a file, and check that `git diff` shows the old ones unchanged.

  text.txt       1.25 MiB of generated English-like prose: chapters, paragraphs
                 wrapped at 72 columns, a word vocabulary with a skewed use, and
                 a few recurring passages longer than 128 bytes (what LZP finds)
  samples16.raw  65536 mono 16-bit little-endian samples: three slowly drifting
                 tones under an envelope, with a little noise
  rgb24.raw      a 256 x 192 picture of 3-byte pixels of smoothly varying colour
  binary.bin     64 KiB of 32-byte little-endian records: counters, time stamps,
                 a measured value, flags and a name from a short list
  noise.bin      16 KiB of generator output, which nothing can compress

Run from the repository root:  python3 scripts/gen_test_data.py
"""

import os

OUT = os.path.join("tests", "data")
MASK64 = (1 << 64) - 1


class Rng:
    """splitmix64: one 64-bit state, fully defined by integer arithmetic."""

    def __init__(self, seed):
        self.s = seed & MASK64

    def next(self):
        self.s = (self.s + 0x9E3779B97F4A7C15) & MASK64
        z = self.s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def skewed(self, n):
        """An index below n, small ones more often (the lower of two draws)."""
        return min(self.below(n), self.below(n))

    def pick(self, words):
        return words[self.skewed(len(words))]


# --- text -------------------------------------------------------------------

NOUNS = """house river morning letter garden window road stone water voice
hand night field door winter mountain child table city tree fire horse ship
book friend summer light wall market bridge island evening forest valley
kingdom harbour lamp candle sword cloak merchant farmer soldier captain miller
weaver scholar widow stranger traveller servant master daughter brother sister
mother father cousin neighbour shepherd sailor clerk judge doctor priest baker
mill tower gate chapel meadow orchard well barn cellar attic staircase corridor
lantern wagon cart road storm rain snow wind cloud shadow silence answer
question promise secret story song name word reason purpose journey harvest
bread salt wine cheese apple coin ring key chain rope basket knife bell clock
map compass""".split()

ADJECTIVES = """old young small great quiet dark bright cold warm narrow wide
long short heavy light green grey white black red golden silver broken empty
distant strange common gentle proud weary honest careful sudden patient simple
ancient hidden open closed lonely crowded wooden iron little steep shallow deep
faint sharp soft bitter sweet plain""".split()

VERBS = """walked looked turned opened closed carried found left took gave
watched followed crossed climbed reached answered asked waited listened
remembered forgot kept sold bought wrote read heard saw met called brought
lifted dropped pulled pushed held filled emptied mended built painted
counted""".split()

ADVERBS = ["slowly", "quickly", "quietly", "again", "alone", "together", "carefully",
           "at once", "at last", "in silence", "without a word", "before dawn",
           "after dark", "for a while", "once more", "no longer"]
ADVERBS += [a[:-1] + "ily" if a.endswith("y") else a[:-1] + "y" if a.endswith("le") else a + "ly"
            for a in ADJECTIVES if not a.endswith("ly")]

PREPOSITIONS = """across through behind beside under over into toward beyond
along near against""".split()

NAMES = """Anna Tobias Margaret Elias Clara Johannes Ruth Matthias Helena
Simon Agnes Peter Martha Lukas""".split()

# Passages that recur word for word, as the boilerplate of a real collection
# does; each is far longer than LZP's default minimum match of 128 bytes.
RECURRING = [
    "The keeper of the record notes that the account above was taken down as "
    "it was told, without change of word or order, and that no part of it has "
    "been added by another hand since the day on which it was first written.",
    "Here the second book of the chronicle of the valley comes to its end. "
    "What follows was found on loose pages in the same chest, tied with a "
    "cord, and is set down in the order in which the pages were found.",
    "Whoever reads this page is asked to return the book to the chapel of the "
    "mill when it has been read, so that the next traveller who comes along "
    "the river road in winter may find it where it has always been kept.",
]


DETERMINERS = ["the", "the", "the", "a", "his", "her", "their", "this", "that", "every", "no"]
LINKS = ["of", "to", "with", "for", "from", "by", "on", "at", "in", "that", "which",
         "and", "but", "as", "and", "of"]
AUXILIARIES = ["had", "was", "would have", "could not have", "had never", "might have"]


def noun_phrase(rng):
    noun = rng.pick(NOUNS)
    if rng.below(3) == 0:
        noun += "es" if noun[-1] in "sx" or noun[-2:] in ("ch", "sh") else "s"
    if rng.below(3) == 0:
        noun = rng.pick(ADJECTIVES) + " " + noun
    det = rng.pick(DETERMINERS)
    if det == "a" and noun[0] in "aeiou":
        det = "an"
    return det + " " + noun


def verb_phrase(rng):
    verb = rng.pick(VERBS)
    if rng.below(4) == 0:
        verb = rng.pick(AUXILIARIES) + " " + verb
    if rng.below(5) == 0:
        verb += " " + rng.pick(ADVERBS)
    return verb


def subject(rng):
    kind = rng.below(5)
    if kind == 0:
        return rng.pick(NAMES)
    if kind == 1:
        return rng.pick(["he", "she", "they", "it", "no one", "somebody"])
    return noun_phrase(rng)


def sentence(rng):
    parts = [subject(rng), verb_phrase(rng), noun_phrase(rng)]
    while rng.below(3):
        parts.append(rng.pick(LINKS))
        parts.append(noun_phrase(rng) if rng.below(2) else subject(rng) + " " + verb_phrase(rng))
    s = " ".join(parts)
    s = s[0].upper() + s[1:]
    ending = rng.below(12)
    if ending == 0:
        return '"' + s + '?" ' + rng.pick(NAMES) + " asked."
    if ending == 1:
        return '"' + s + '," said ' + rng.pick(NAMES) + "."
    if ending == 2:
        return s + "!"
    if ending == 3:
        return s + "; " + subject(rng) + " " + verb_phrase(rng) + "."
    return s + "."


def wrap(paragraph, width=72):
    lines, line = [], ""
    for word in paragraph.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = line + " " + word if line else word
    lines.append(line)
    return "\n".join(lines) + "\n"


def make_text(size):
    rng = Rng(0x51_11_F3_E0)
    out, total, chapter = [], 0, 0
    while total < size:
        if chapter == 0 or rng.below(40) == 0:
            chapter += 1
            piece = "\nCHAPTER %d\n\n" % chapter
        elif rng.below(25) == 0:
            piece = wrap(RECURRING[rng.below(len(RECURRING))]) + "\n"
        else:
            piece = wrap(" ".join(sentence(rng) for _ in range(2 + rng.below(7)))) + "\n"
        out.append(piece)
        total += len(piece)
    return "".join(out).encode("ascii")


# --- numeric data ------------------------------------------------------------

def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def make_samples(count):
    """Tones from integer rotations (x += e*y, y -= e*x keeps the amplitude)."""
    rng = Rng(0x5A_3D_16)
    tones = [[30000 << 8, 0, 201], [22000 << 8, 0, 523], [12000 << 8, 0, 1361]]
    out = bytearray()
    for i in range(count):
        v = 0
        for t in tones:
            t[0] -= (t[2] * t[1]) >> 16
            t[1] += (t[2] * t[0]) >> 16
            v += t[1] >> 8
        if i % 4096 == 0:
            tones[i // 4096 % 3][2] += 7  # slow drift
        envelope = 64 + (i * 3 // 256) % 192
        s = (v * envelope) >> 10
        s += int(rng.below(33)) - 16
        out += (clamp(s, -32768, 32767) & 0xFFFF).to_bytes(2, "little")
    return bytes(out)


def make_picture(width, height):
    rng = Rng(0x12_6B_24)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r = (x * 255 // (width - 1) + int(rng.below(5))) & 0xFF
            g = ((x + y) * 255 // (width + height - 2) + int(rng.below(5))) & 0xFF
            b = (((x - width // 2) ** 2 + (y - height // 2) ** 2) >> 7) & 0xFF
            out += bytes((r, g, b))
    return bytes(out)


def make_records(size):
    rng = Rng(0xB1_4A_27)
    names = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot"]
    out, stamp, value = bytearray(), 1_700_000_000, 5000
    for i in range(size // 32):
        stamp += 1 + int(rng.below(30))
        value = clamp(value + int(rng.below(41)) - 20, 0, 65535)
        flags = 1 << int(rng.below(4)) if rng.below(3) else 0
        name = rng.pick(names).ljust(12, b"\0")
        out += i.to_bytes(4, "little") + stamp.to_bytes(4, "little")
        out += value.to_bytes(2, "little") + bytes((flags, 0)) + name
        out += (i * 32).to_bytes(8, "little")
    return bytes(out)


def make_noise(size):
    rng = Rng(0x4E_01_5E)
    return b"".join(rng.next().to_bytes(8, "little") for _ in range(size // 8))


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {
        "text.txt": make_text(1_310_720),
        "samples16.raw": make_samples(65536),
        "rgb24.raw": make_picture(256, 192),
        "binary.bin": make_records(65536),
        "noise.bin": make_noise(16384),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print("%-14s %9d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
