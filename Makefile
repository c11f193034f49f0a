# The two commands of the README. `make test` installs what is missing, configures, builds and
# runs every test through CTest.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test bench demo clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# Speech found in an espeak-ng recording by the real Silero VAD model behind the server, over
# HTTP and a websocket; installs, fetches and builds what it needs first.
demo:
	JOBS=$(JOBS) ./scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
