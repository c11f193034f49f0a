"""Converts a CTranslate2 Whisper model directory into a Whisper model directory of ours.

Usage: convert_whisper_ct2.py CT2_DIR OUTPUT_DIR

CT2_DIR holds model.bin (CTranslate2's binary format, version 6, model type "WhisperSpec"),
config.json and tokenizer.json. OUTPUT_DIR receives:
  config.json                the nine dimensions, read from tensor shapes, layer counts and the
                             stored head counts;
  model.safetensors          every tensor under our names, in its stored type (float16 or float32),
                             convolutions in MLX's [out, width, in] layout;
  vocab.json, merges.txt     the byte-level BPE of tokenizer.json;
  tokenizer_config.json      "added_tokens_decoder" from tokenizer.json's "added_tokens";
  generation_config.json     special token ids, languages, task ids and suppression lists.

A file that is not such a model (another version, model type or data type, a table that does not end
exactly at the file's end, a missing tensor) is refused with a message and status 1.
"""
import json
import os
import struct
import sys

import numpy as np

# CTranslate2's data type codes.
DTYPES = {0: np.dtype("<f4"), 1: np.dtype("i1"), 2: np.dtype("<i2"), 3: np.dtype("<i4"),
          4: np.dtype("<f2")}
WEIGHT_DTYPES = (np.dtype("<f4"), np.dtype("<f2"))


class Refused(Exception):
    pass


class BinaryReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, size):
        if size > len(self.data) - self.pos:
            raise Refused("model.bin ends inside a record")
        chunk = self.data[self.pos:self.pos + size]
        self.pos += size
        return chunk

    def number(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        raw = self.take(self.number("H"))
        if not raw.endswith(b"\0"):
            raise Refused("model.bin holds a string without its terminator")
        return raw[:-1].decode("utf-8")


def read_model_bin(path):
    """The variables of model.bin by name (aliases resolved) as numpy arrays."""
    with open(path, "rb") as f:
        reader = BinaryReader(f.read())
    version = reader.number("I")
    if version != 6:
        raise Refused(f"model.bin has format version {version}, not 6")
    model_type = reader.string()
    if model_type != "WhisperSpec":
        raise Refused(f"model.bin holds a {model_type}, not a WhisperSpec")
    reader.number("I")  # the model type's revision
    variables = {}
    for _ in range(reader.number("I")):
        name = reader.string()
        shape = [reader.number("I") for _ in range(reader.number("B"))]
        code = reader.number("B")
        if code not in DTYPES:
            raise Refused(f"model.bin stores {name} in data type {code}")
        dtype = DTYPES[code]
        size = reader.number("I")
        if size != dtype.itemsize * int(np.prod(shape, dtype=np.int64)):
            raise Refused(f"model.bin stores {size} bytes for {name} of shape {shape}")
        variables[name] = np.frombuffer(reader.take(size), dtype=dtype).reshape(shape)
    for _ in range(reader.number("I")):
        alias, target = reader.string(), reader.string()
        if target not in variables:
            raise Refused(f"model.bin aliases {alias} to the unknown {target}")
        variables[alias] = variables[target]
    if reader.pos != len(reader.data):
        raise Refused("model.bin goes on after its alias table")
    return variables


class Renamer:
    """Takes CTranslate2 variables and stores them under our names."""

    def __init__(self, variables):
        self.variables = variables
        self.tensors = {}

    def get(self, name):
        if name not in self.variables:
            raise Refused(f"model.bin is missing {name}")
        value = self.variables[name]
        if value.dtype not in WEIGHT_DTYPES:
            raise Refused(f"model.bin stores {name} as {value.dtype}, not a float type")
        return value

    def put(self, name, value):
        self.tensors[name] = np.ascontiguousarray(value)

    def layer_norm(self, source, target):
        self.put(target + ".weight", self.get(source + "/gamma"))
        self.put(target + ".bias", self.get(source + "/beta"))

    def linear(self, source, target):
        self.put(target + ".weight", self.get(source + "/weight"))
        self.put(target + ".bias", self.get(source + "/bias"))

    def split_linear(self, source, targets):
        """A fused projection, split row-wise into equal parts. Keys carry no bias in Whisper;
        CTranslate2 stores zeros for it, which are dropped."""
        weight, bias = self.get(source + "/weight"), self.get(source + "/bias")
        parts = len(targets)
        if weight.shape[0] % parts or bias.shape[0] != weight.shape[0]:
            raise Refused(f"model.bin's {source} cannot be split into {parts} projections")
        for target, w, b in zip(targets, np.split(weight, parts), np.split(bias, parts)):
            self.put(target + ".weight", w)
            if not (target.endswith(".key") and not b.any()):
                self.put(target + ".bias", b)

    def conv(self, source, target):
        weight = self.get(source + "/weight")
        if weight.ndim != 3:
            raise Refused(f"model.bin's {source}/weight is not a 1-D convolution")
        self.put(target + ".weight", weight.transpose(0, 2, 1))  # [out, in, k] -> [out, k, in]
        self.put(target + ".bias", self.get(source + "/bias"))


def layer_count(variables, prefix):
    count = 0
    while any(name.startswith(f"{prefix}/layer_{count}/") for name in variables):
        count += 1
    return count


def head_count(variables, name):
    if name not in variables or variables[name].size != 1:
        raise Refused(f"model.bin is missing {name}")
    return int(variables[name].reshape(-1)[0])


def convert_weights(variables):
    r = Renamer(variables)
    r.conv("encoder/conv1", "encoder.conv1")
    r.conv("encoder/conv2", "encoder.conv2")
    r.put("encoder.positional_embedding", r.get("encoder/position_encodings/encodings"))
    encoder_layers = layer_count(variables, "encoder")
    for i in range(encoder_layers):
        src, dst = f"encoder/layer_{i}", f"encoder.blocks.{i}"
        r.layer_norm(src + "/self_attention/layer_norm", dst + ".attn_ln")
        r.split_linear(src + "/self_attention/linear_0",
                       [dst + ".attn.query", dst + ".attn.key", dst + ".attn.value"])
        r.linear(src + "/self_attention/linear_1", dst + ".attn.out")
        r.layer_norm(src + "/ffn/layer_norm", dst + ".mlp_ln")
        r.linear(src + "/ffn/linear_0", dst + ".mlp1")
        r.linear(src + "/ffn/linear_1", dst + ".mlp2")
    r.layer_norm("encoder/layer_norm", "encoder.ln_post")

    r.put("decoder.token_embedding.weight", r.get("decoder/embeddings/weight"))
    r.put("decoder.positional_embedding", r.get("decoder/position_encodings/encodings"))
    decoder_layers = layer_count(variables, "decoder")
    for i in range(decoder_layers):
        src, dst = f"decoder/layer_{i}", f"decoder.blocks.{i}"
        r.layer_norm(src + "/self_attention/layer_norm", dst + ".attn_ln")
        r.split_linear(src + "/self_attention/linear_0",
                       [dst + ".attn.query", dst + ".attn.key", dst + ".attn.value"])
        r.linear(src + "/self_attention/linear_1", dst + ".attn.out")
        r.layer_norm(src + "/attention/layer_norm", dst + ".cross_attn_ln")
        r.linear(src + "/attention/linear_0", dst + ".cross_attn.query")
        r.split_linear(src + "/attention/linear_1",
                       [dst + ".cross_attn.key", dst + ".cross_attn.value"])
        r.linear(src + "/attention/linear_2", dst + ".cross_attn.out")
        r.layer_norm(src + "/ffn/layer_norm", dst + ".mlp_ln")
        r.linear(src + "/ffn/linear_0", dst + ".mlp1")
        r.linear(src + "/ffn/linear_1", dst + ".mlp2")
    r.layer_norm("decoder/layer_norm", "decoder.ln")

    conv1 = r.tensors["encoder.conv1.weight"]
    encoder_positions = r.tensors["encoder.positional_embedding"]
    embedding = r.tensors["decoder.token_embedding.weight"]
    config = {
        "n_mels": int(conv1.shape[2]),
        "n_audio_ctx": int(encoder_positions.shape[0]),
        "n_audio_state": int(conv1.shape[0]),
        "n_audio_head": head_count(variables, "encoder/num_heads"),
        "n_audio_layer": encoder_layers,
        "n_vocab": int(embedding.shape[0]),
        "n_text_ctx": int(r.tensors["decoder.positional_embedding"].shape[0]),
        "n_text_head": head_count(variables, "decoder/num_heads"),
        "n_text_layer": decoder_layers,
    }
    return r.tensors, config


def write_safetensors(path, tensors):
    names = {np.dtype("<f4"): "F32", np.dtype("<f2"): "F16"}
    header, offset = {}, 0
    for name in sorted(tensors):
        value = tensors[name]
        header[name] = {"dtype": names[value.dtype], "shape": list(value.shape),
                        "data_offsets": [offset, offset + value.nbytes]}
        offset += value.nbytes
    encoded = json.dumps(header, separators=(",", ":")).encode()
    encoded += b" " * (-len(encoded) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(encoded)))
        f.write(encoded)
        for name in sorted(tensors):
            f.write(tensors[name].tobytes())


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)


def convert_tokenizer(ct2_dir, out_dir, n_vocab):
    with open(os.path.join(ct2_dir, "tokenizer.json"), encoding="utf-8") as f:
        tokenizer = json.load(f)
    with open(os.path.join(ct2_dir, "config.json"), encoding="utf-8") as f:
        ct2_config = json.load(f)
    model = tokenizer.get("model", {})
    if model.get("type") != "BPE":
        raise Refused("tokenizer.json holds no BPE model")
    write_json(os.path.join(out_dir, "vocab.json"), model["vocab"])
    with open(os.path.join(out_dir, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for merge in model["merges"]:
            f.write((merge if isinstance(merge, str) else " ".join(merge)) + "\n")

    added = {}
    for token in tokenizer.get("added_tokens", []):
        added[str(token["id"])] = {key: token[key] for key in
                                   ("content", "lstrip", "normalized", "rstrip", "single_word",
                                    "special") if key in token}
    write_json(os.path.join(out_dir, "tokenizer_config.json"),
               {"added_tokens_decoder": added, "clean_up_tokenization_spaces": True})

    ids = {token["content"]: token["id"] for token in tokenizer.get("added_tokens", [])}
    content = {token["id"]: token["content"] for token in tokenizer.get("added_tokens", [])}

    def special(text):
        if text not in ids:
            raise Refused(f"tokenizer.json has no {text}")
        return ids[text]

    languages = ct2_config.get("lang_ids", [])
    generation = {
        "decoder_start_token_id": special("<|startoftranscript|>"),
        "eos_token_id": special("<|endoftext|>"),
        "no_timestamps_token_id": special("<|notimestamps|>"),
        "lang_to_id": {content[i]: i for i in languages if i in content},
        "task_to_id": {"transcribe": special("<|transcribe|>"),
                       "translate": special("<|translate|>")},
        "is_multilingual": bool(languages) and n_vocab >= 51865,
        "begin_suppress_tokens": ct2_config.get("suppress_ids_begin", []),
        "suppress_tokens": ct2_config.get("suppress_ids", []),
    }
    write_json(os.path.join(out_dir, "generation_config.json"), generation)


def main():
    if len(sys.argv) != 3:
        print("usage: convert_whisper_ct2.py CT2_DIR OUTPUT_DIR", file=sys.stderr)
        return 2
    ct2_dir, out_dir = sys.argv[1], sys.argv[2]
    try:
        tensors, config = convert_weights(read_model_bin(os.path.join(ct2_dir, "model.bin")))
        os.makedirs(out_dir, exist_ok=True)
        write_json(os.path.join(out_dir, "config.json"), config)
        write_safetensors(os.path.join(out_dir, "model.safetensors"), tensors)
        convert_tokenizer(ct2_dir, out_dir, config["n_vocab"])
    except (Refused, OSError, KeyError, ValueError) as e:
        print(f"convert_whisper_ct2.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
