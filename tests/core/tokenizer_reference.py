"""Reference encodings and decodings for the tokenizer tests, built apart from the C++ code.

Encoding uses Hugging Face `tokenizers` set up from the same vocab.json, merges.txt and
tokenizer_config.json: NFC, the Qwen2 split pattern, byte-level mapping and BPE. Decoding joins
the bytes of each token and repairs them with bytes.decode('utf-8', 'replace').

Usage: tokenizer_reference.py MODEL_DIR REQUEST_JSON
The request holds {"encode": [hex bytes, ...], "decode": [{"ids": [...], "skip_special": b}]};
the answer on standard output is {"encode": [[ids], ...], "decode": [hex bytes, ...]}.
"""

import json
import os
import sys

from tokenizers import AddedToken, Regex, Tokenizer, models, normalizers, pre_tokenizers

PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|"
           r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


def bytes_to_unicode():
    """The GPT-2 byte-to-character table."""
    visible = (list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) +
               list(range(0xAE, 0x100)))
    table = {}
    spare = 0
    for b in range(256):
        if b in visible:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + spare)
            spare += 1
    return table


BYTE_TO_CHAR = bytes_to_unicode()
CHAR_TO_BYTE = {c: b for b, c in BYTE_TO_CHAR.items()}


def load(model_dir):
    with open(os.path.join(model_dir, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    with open(os.path.join(model_dir, "merges.txt"), encoding="utf-8") as f:
        lines = [l for l in f.read().split("\n") if l and not l.startswith("#version")]
    merges = [tuple(l.split(" ")) for l in lines]
    with open(os.path.join(model_dir, "tokenizer_config.json"), encoding="utf-8") as f:
        config = json.load(f)
    added = sorted(((int(k), v["content"], v["special"])
                    for k, v in config["added_tokens_decoder"].items()))

    tokenizer = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tokenizer.normalizer = normalizers.NFC()
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(PATTERN), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    for token_id, content, special in added:
        token = AddedToken(content, special=special, normalized=False)
        if special:
            tokenizer.add_special_tokens([token])
        else:
            tokenizer.add_tokens([token])
        if tokenizer.token_to_id(content) != token_id:
            sys.exit(f"added token {content!r} got id {tokenizer.token_to_id(content)}, "
                     f"expected {token_id}")
    id_text = {i: t for t, i in vocab.items()}
    return tokenizer, added, id_text


def encode(tokenizer, added, data):
    """Added tokens are cut out first (longest at the leftmost position); the text between them
    goes through the Hugging Face pipeline, or, when it is not UTF-8, is one byte-level piece."""
    try:
        return tokenizer.encode(data.decode("utf-8"), add_special_tokens=False).ids
    except UnicodeDecodeError:
        pass
    ids = []
    start = 0
    p = 0

    def ordinary(segment):
        if not segment:
            return []
        try:
            text = segment.decode("utf-8")
        except UnicodeDecodeError:
            piece = "".join(BYTE_TO_CHAR[b] for b in segment)
            return [t.id for t in tokenizer.model.tokenize(piece)]
        return tokenizer.encode(text, add_special_tokens=False).ids

    while p < len(data):
        best = None
        for token_id, content, _ in added:
            c = content.encode("utf-8")
            if data.startswith(c, p) and (best is None or len(c) > len(best[1])):
                best = (token_id, c)
        if best is None:
            p += 1
            continue
        ids += ordinary(data[start:p])
        ids.append(best[0])
        p += len(best[1])
        start = p
    return ids + ordinary(data[start:])


def decode(added, id_text, ids, skip_special):
    added_by_id = {i: (c, s) for i, c, s in added}
    out = bytearray()
    for i in ids:
        if i in added_by_id:
            content, special = added_by_id[i]
            if skip_special and special:
                continue
            text = content
        elif i in id_text:
            text = id_text[i]
        else:
            continue
        if all(c in CHAR_TO_BYTE for c in text):
            out += bytes(CHAR_TO_BYTE[c] for c in text)
        else:
            out += text.encode("utf-8")
    return bytes(out).decode("utf-8", "replace").encode("utf-8")


def main():
    tokenizer, added, id_text = load(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        request = json.load(f)
    answer = {
        "encode": [encode(tokenizer, added, bytes.fromhex(h)) for h in request["encode"]],
        "decode": [decode(added, id_text, d["ids"], d["skip_special"]).hex()
                   for d in request["decode"]],
    }
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
