"""Reference for the SentencePiece vocabulary: the sentencepiece package trains a tiny model and
decodes random id sequences with it.

Usage: sentencepiece_reference.py MODEL_PATH. Writes the model (byte fallback, a user-defined
symbol "<user>", a control symbol "<ctrl>", and the last ordinary piece marked unused) to
MODEL_PATH and prints one JSON object:
  pieces: per id {"piece": hex of its bytes, "control": bool, "unused": bool}
  cases:  [{"ids": [...], "text": hex of the package's decoding}]
The sequences hold ordinary pieces, the user-defined and control symbols, and byte pieces in
whole UTF-8 characters. Each begins with an ordinary piece that does not start with U+2581,
because the package drops a leading space and our vocabulary keeps it; unknown and unused pieces
are left out, because the package renders them its own way; so are byte pieces spelling U+2581,
which the package keeps as that character and our vocabulary turns into a space like any other.
"""
import io
import json
import random
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as model_pb2

SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "café naïve résumé déjà vu",
    "speech to text runs on a plain cpu",
    "tiny models are written by the tests",
    "straße groß über",
    "hello world again and again",
] * 20

CHARACTERS = ["A", "~", "é", "ß", "€", "あ", "中", "\u0800", "\ud7ff", "\ue000", "😀",
              "\U0010ffff"]


def train():
    out = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(SENTENCES), model_writer=out, vocab_size=330, model_type="bpe",
        byte_fallback=True, user_defined_symbols=["<user>"], control_symbols=["<ctrl>"],
        hard_vocab_limit=False, num_threads=1, minloglevel=2)
    model = model_pb2.ModelProto()
    model.ParseFromString(out.getvalue())
    normal = model_pb2.ModelProto.SentencePiece.NORMAL
    last = max(i for i, p in enumerate(model.pieces) if p.type == normal)
    model.pieces[last].type = model_pb2.ModelProto.SentencePiece.UNUSED
    return model.SerializeToString()


def main(argv):
    data = train()
    with open(argv[1], "wb") as f:
        f.write(data)
    sp = spm.SentencePieceProcessor(model_proto=data)
    size = sp.get_piece_size()
    pieces = [{"piece": sp.id_to_piece(i).encode("utf-8").hex(), "control": sp.is_control(i),
               "unused": sp.is_unused(i)} for i in range(size)]

    def ordinary(i):
        return not (sp.is_control(i) or sp.is_unused(i) or sp.is_unknown(i) or sp.is_byte(i))

    words = [i for i in range(size) if ordinary(i)]
    leads = [i for i in words if not sp.id_to_piece(i).startswith("\u2581")]
    controls = [i for i in range(size) if sp.is_control(i)]
    rng = random.Random(14)
    cases = []
    for _ in range(200):
        ids = [rng.choice(leads)]
        for _ in range(rng.randint(1, 10)):
            roll = rng.random()
            if roll < 0.5:
                ids.append(rng.choice(words))
            elif roll < 0.6:
                ids.append(rng.choice(controls))
            else:
                for byte in rng.choice(CHARACTERS).encode("utf-8"):
                    ids.append(sp.piece_to_id("<0x%02X>" % byte))
        cases.append({"ids": ids, "text": sp.decode(ids).encode("utf-8").hex()})
    print(json.dumps({"pieces": pieces, "cases": cases}))


if __name__ == "__main__":
    main(sys.argv)
