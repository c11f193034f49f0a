"""Drives a transcription server with the official openai client, as an application would.

Usage: openai_client.py PORT WAV_PATH
Prints one JSON object: the model ids the server lists, the text of a plain transcription, the
text of the streamed "transcript.text.done" event, and the status and detail of a request with a
chunk_duration the server refuses. Only 127.0.0.1 is contacted.
"""
import json
import sys

import openai


def main():
    port, wav_path = sys.argv[1:3]
    client = openai.OpenAI(base_url="http://127.0.0.1:%s/v1" % port, api_key="unused",
                           max_retries=0, timeout=60)
    models = [model.id for model in client.models.list()]
    model = models[0]
    with open(wav_path, "rb") as f:
        plain = client.audio.transcriptions.create(model=model, file=f)
    done = None
    with open(wav_path, "rb") as f:
        for event in client.audio.transcriptions.create(model=model, file=f, stream=True):
            if event.type == "transcript.text.done":
                done = event.text
    refused = None
    try:
        with open(wav_path, "rb") as f:
            client.audio.transcriptions.create(model=model, file=f,
                                               extra_body={"chunk_duration": "1"})
    except openai.BadRequestError as error:
        refused = {"status": error.status_code, "body": error.body}
    print(json.dumps({"models": models, "text": plain.text, "stream_text": done,
                      "refused": refused}))


if __name__ == "__main__":
    main()
