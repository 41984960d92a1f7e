// Reads one hex-encoded text per line and prints how Go's time.ParseDuration
// reads it: "ok <nanoseconds>" or "err <message>".
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"time"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		text, err := hex.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintf(os.Stderr, "bad line: %v\n", err)
			os.Exit(2)
		}
		d, err := time.ParseDuration(string(text))
		if err != nil {
			fmt.Fprintf(out, "err %s\n", err)
		} else {
			fmt.Fprintf(out, "ok %d\n", int64(d))
		}
	}
	if err := in.Err(); err != nil {
		fmt.Fprintf(os.Stderr, "reading: %v\n", err)
		os.Exit(2)
	}
}
