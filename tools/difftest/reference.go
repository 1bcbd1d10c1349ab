// The reference side of the differential check, and its input generator.
//
//	go run reference.go -gen N -seed S > inputs.txt   writes N inputs per function
//	go run reference.go < inputs.txt > want.txt       evaluates them with the standard library
//
// Every line is "function<TAB>hex(input)"; every answer line is
// "function<TAB>hex(output)" or "function<TAB>ERR". Only the standard library is used.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"math/rand"
	"net/url"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode"
	"unicode/utf8"
)

var functions = []string{
	"json_double", "json_string", "json_decode", "quote", "is_print", "g", "duration",
	"url_parse", "path_escape", "query_escape", "query_unescape",
}

func main() {
	gen := flag.Int("gen", 0, "write this many generated inputs per function instead of evaluating")
	seed := flag.Int64("seed", 1, "seed of the generator")
	explain := flag.String("explain", "", "DerivedAge.txt: mark mismatch lines that come from code points newer than this library's Unicode tables")
	version := flag.Bool("unicode", false, "print the Unicode version of this library's tables")
	flag.Parse()
	if *version {
		fmt.Println(unicode.Version)
		return
	}
	out := bufio.NewWriterSize(os.Stdout, 1<<20)
	defer out.Flush()
	if *gen > 0 {
		generate(out, *gen, rand.New(rand.NewSource(*seed)))
		return
	}
	if *explain != "" {
		explainMismatches(out, *explain)
		return
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	for in.Scan() {
		name, arg, ok := strings.Cut(in.Text(), "\t")
		if !ok {
			fmt.Fprintln(os.Stderr, "reference: malformed line")
			os.Exit(2)
		}
		input, err := hex.DecodeString(arg)
		if err != nil {
			fmt.Fprintln(os.Stderr, "reference: bad hex")
			os.Exit(2)
		}
		result, ok := evaluate(name, input)
		if ok {
			fmt.Fprintf(out, "%s\t%x\n", name, result)
		} else {
			fmt.Fprintf(out, "%s\tERR\n", name)
		}
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, "reference:", err)
		os.Exit(2)
	}
}

// Reads mismatch lines "function<TAB>hex(input)<TAB>hex(want)<TAB>hex(got)"
// and appends a column: "unicode-version" when the line is a %q whose two
// outputs differ only in code points that Unicode assigned after the version
// of this library's tables (each such code point kept or escaped), else "real".
func explainMismatches(out *bufio.Writer, derivedAge string) {
	newer, err := newerCodePoints(derivedAge)
	if err != nil {
		fmt.Fprintln(os.Stderr, "reference:", err)
		os.Exit(2)
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		kind := "real"
		if len(fields) == 4 && fields[0] == "is_print" {
			if input, err := hex.DecodeString(fields[1]); err == nil && newer[rune(bitsOf(input))] {
				kind = "unicode-version"
			}
		}
		if len(fields) == 4 && fields[0] == "quote" {
			input, err1 := hex.DecodeString(fields[1])
			got, err2 := hex.DecodeString(fields[3])
			if err1 == nil && err2 == nil && quoteDiffersOnlyIn(string(input), string(got), newer) {
				kind = "unicode-version"
			}
		}
		fmt.Fprintf(out, "%s\t%s\n", in.Text(), kind)
	}
}

// Whether `got` is the quoted `input` with every code point in `newer`
// either kept as it is or escaped, and every other one as strconv.Quote has it.
func quoteDiffersOnlyIn(input, got string, newer map[rune]bool) bool {
	if len(got) < 2 || got[0] != '"' || got[len(got)-1] != '"' {
		return false
	}
	body := got[1 : len(got)-1]
	for len(input) > 0 {
		r, width := utf8.DecodeRuneInString(input)
		piece := input[:width]
		input = input[width:]
		quoted := strconv.Quote(piece)
		quoted = quoted[1 : len(quoted)-1]
		escaped := strconv.QuoteToASCII(piece)
		escaped = escaped[1 : len(escaped)-1]
		switch {
		case strings.HasPrefix(body, quoted):
			body = body[len(quoted):]
		case newer[r] && strings.HasPrefix(body, piece):
			body = body[len(piece):]
		case newer[r] && strings.HasPrefix(body, escaped):
			body = body[len(escaped):]
		default:
			return false
		}
	}
	return body == ""
}

// The code points whose age (in DerivedAge.txt) is later than unicode.Version.
func newerCodePoints(path string) (map[rune]bool, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	ours := versionKey(unicode.Version)
	newer := map[rune]bool{}
	for _, line := range strings.Split(string(data), "\n") {
		line, _, _ = strings.Cut(line, "#")
		rangeText, age, ok := strings.Cut(line, ";")
		if !ok {
			continue
		}
		if versionKey(strings.TrimSpace(age)) <= ours {
			continue
		}
		first, last, found := strings.Cut(strings.TrimSpace(rangeText), "..")
		lo, err1 := strconv.ParseUint(first, 16, 32)
		hi := lo
		var err2 error
		if found {
			hi, err2 = strconv.ParseUint(last, 16, 32)
		}
		if err1 != nil || err2 != nil {
			return nil, fmt.Errorf("%s: malformed line %q", path, line)
		}
		for r := lo; r <= hi; r++ {
			newer[rune(r)] = true
		}
	}
	return newer, nil
}

// "13.0.0" or "14.0" as a number that sorts like the version.
func versionKey(version string) int {
	parts := strings.Split(version, ".")
	key := 0
	for i := 0; i < 3; i++ {
		n := 0
		if i < len(parts) {
			n, _ = strconv.Atoi(parts[i])
		}
		key = key*1000 + n
	}
	return key
}

func evaluate(name string, input []byte) (string, bool) {
	switch name {
	case "json_double":
		b, err := json.Marshal(math.Float64frombits(bitsOf(input)))
		return string(b), err == nil
	case "json_string":
		b, err := json.Marshal(string(input))
		return string(b), err == nil
	case "json_decode":
		var v any
		if err := json.Unmarshal(input, &v); err != nil {
			return "", false
		}
		b, err := json.Marshal(v)
		return string(b), err == nil
	case "quote":
		return strconv.Quote(string(input)), true
	case "is_print":
		return strconv.FormatBool(strconv.IsPrint(rune(bitsOf(input)))), true
	case "g":
		return fmt.Sprintf("%g", math.Float64frombits(bitsOf(input))), true
	case "duration":
		return time.Duration(int64(bitsOf(input))).String(), true
	case "url_parse":
		u, err := url.Parse(string(input))
		if err != nil {
			return "", false
		}
		return u.String(), true
	case "path_escape":
		return url.PathEscape(string(input)), true
	case "query_escape":
		return url.QueryEscape(string(input)), true
	case "query_unescape":
		s, err := url.QueryUnescape(string(input))
		return s, err == nil
	}
	fmt.Fprintln(os.Stderr, "reference: unknown function", name)
	os.Exit(2)
	return "", false
}

func bitsOf(input []byte) uint64 {
	var v uint64
	for _, b := range input {
		v = v<<8 | uint64(b)
	}
	return v
}

func bytesOf(v uint64) []byte {
	b := make([]byte, 8)
	for i := 7; i >= 0; i-- {
		b[i] = byte(v)
		v >>= 8
	}
	return b
}

func generate(out *bufio.Writer, n int, r *rand.Rand) {
	makers := map[string]func(*rand.Rand) []byte{
		"json_double":    func(r *rand.Rand) []byte { return bytesOf(math.Float64bits(randomDouble(r))) },
		"json_string":    randomText,
		"json_decode":    randomJSON,
		"quote":          randomText,
		"is_print":       nil,
		"g":              func(r *rand.Rand) []byte { return bytesOf(math.Float64bits(randomDouble(r))) },
		"duration":       randomNanoseconds,
		"url_parse":      randomURL,
		"path_escape":    randomText,
		"query_escape":   randomText,
		"query_unescape": randomEscaped,
	}
	for _, name := range functions {
		if name == "is_print" { // every code point, whatever n is
			for r := 0; r <= unicode.MaxRune; r++ {
				fmt.Fprintf(out, "%s\t%x\n", name, bytesOf(uint64(r))[4:])
			}
			continue
		}
		for i := 0; i < n; i++ {
			fmt.Fprintf(out, "%s\t%x\n", name, makers[name](r))
		}
	}
}

func pick[T any](r *rand.Rand, items []T) T { return items[r.Intn(len(items))] }

func randomDouble(r *rand.Rand) float64 {
	switch r.Intn(10) {
	case 0:
		return math.Float64frombits(r.Uint64()) // any bit pattern, NaN and infinities included
	case 1:
		return pick(r, []float64{0, math.Copysign(0, -1), 1, -1, math.MaxFloat64, math.SmallestNonzeroFloat64,
			1 << 53, 1<<53 + 2, 1e21, 1e21 - 65536, 1e-6, 1e-7, 1e6, 1e-4, 1e-5, 999999.5, 0.1, 1.0 / 3})
	case 2: // integers from 2^53 up to 1e21 and a little beyond
		return math.Ldexp(float64(r.Int63n(1<<53)+1<<52), 1+r.Intn(19)) * float64(1-2*r.Intn(2))
	case 3: // short decimals times a power of ten
		return float64(r.Int63n(100000)) * math.Pow10(r.Intn(60)-30) * float64(1-2*r.Intn(2))
	case 4: // near the exponent thresholds
		return pick(r, []float64{1e-6, 1e-4, 1e6, 1e21}) * (1 + (r.Float64()-0.5)*1e-9)
	default:
		return r.NormFloat64() * math.Pow10(r.Intn(50)-25)
	}
}

// Nanoseconds over the whole 64-bit range, every unit and its edges.
func randomNanoseconds(r *rand.Rand) []byte {
	var ns int64
	switch r.Intn(5) {
	case 0:
		ns = int64(r.Uint64())
	case 1:
		ns = pick(r, []int64{0, 1, 999, 1000, 1001, 999999, 1000000, 999999999, 1000000000,
			59999999999, 60000000000, 3599999999999, 3600000000000, math.MaxInt64, math.MinInt64,
			math.MinInt64 + 1})
	case 2:
		ns = r.Int63n(100000) * int64(pick(r, []time.Duration{time.Nanosecond, time.Microsecond,
			time.Millisecond, time.Second, time.Minute, time.Hour}))
	default:
		ns = r.Int63n(int64(math.Pow10(r.Intn(19))) + 1)
	}
	if r.Intn(3) == 0 {
		ns = -ns
	}
	return bytesOf(uint64(ns))
}

// Code points from every class: ASCII, controls, assigned and unassigned,
// format characters, private use, every plane; and bytes that are not UTF-8.
func randomRune(r *rand.Rand) []byte {
	var c rune
	switch r.Intn(8) {
	case 0:
		c = rune(r.Intn(0x80))
	case 1:
		c = rune(0x80 + r.Intn(0x780))
	case 2:
		c = rune(r.Intn(0x10000))
	case 3:
		c = rune(r.Intn(0x110000))
	case 4:
		c = pick(r, []rune{0x00ad, 0x034f, 0x0378, 0x0600, 0x0605, 0x061c, 0x06dd, 0x070f, 0x08e2,
			0x1680, 0x180e, 0x200b, 0x2028, 0x2029, 0x202f, 0x205f, 0x2066, 0x3000, 0xfeff, 0xfff9,
			0xfffe, 0xffff, 0x110bd, 0x13430, 0x13438, 0x1bca0, 0x1bca3, 0x1d173, 0x1d17a, 0xe0001,
			0xe0020, 0xf0000, 0x10fffd, 0x10ffff, '"', '\\', '<', '>', '&', 0x7f, 0xa0, 0x85})
	case 5:
		return []byte{byte(0x80 + r.Intn(0x80))} // a byte that cannot start a character
	case 6:
		c = rune(0x1f000 + r.Intn(0x1000))
	default:
		c = rune(0x20 + r.Intn(0x5f))
	}
	if c >= 0xd800 && c <= 0xdfff {
		return []byte{0xed, byte(0xa0 + r.Intn(0x20)), byte(0x80 + r.Intn(0x40))} // an encoded surrogate
	}
	b := make([]byte, 4)
	return b[:utf8.EncodeRune(b, c)]
}

func randomText(r *rand.Rand) []byte {
	var b []byte
	for i, n := 0, r.Intn(12); i < n; i++ {
		b = append(b, randomRune(r)...)
	}
	if r.Intn(8) == 0 && len(b) > 0 { // a truncated sequence
		b = b[:len(b)-1]
	}
	return b
}

func randomJSON(r *rand.Rand) []byte {
	var b strings.Builder
	writeJSONValue(r, &b, 0)
	text := []byte(b.String())
	if r.Intn(10) == 0 && len(text) > 0 { // a damaged document
		i := r.Intn(len(text))
		switch r.Intn(3) {
		case 0:
			text = text[:i]
		case 1:
			text[i] = byte(r.Intn(256))
		default:
			text = append(text[:i], append([]byte{byte(r.Intn(128))}, text[i:]...)...)
		}
	}
	return text
}

func space(r *rand.Rand, b *strings.Builder) {
	if r.Intn(4) == 0 {
		b.WriteString(pick(r, []string{" ", "\n", "\t", "\r\n  "}))
	}
}

func writeJSONValue(r *rand.Rand, b *strings.Builder, depth int) {
	space(r, b)
	kind := r.Intn(7)
	if depth > 4 {
		kind = r.Intn(4)
	}
	switch kind {
	case 0:
		b.WriteString(pick(r, []string{"null", "true", "false"}))
	case 1, 2:
		b.WriteString(randomNumberLiteral(r))
	case 3:
		writeJSONString(r, b)
	case 4, 5:
		b.WriteByte('[')
		for i, n := 0, r.Intn(4); i < n; i++ {
			if i > 0 {
				b.WriteByte(',')
			}
			writeJSONValue(r, b, depth+1)
		}
		b.WriteByte(']')
	default:
		b.WriteByte('{')
		for i, n := 0, r.Intn(4); i < n; i++ {
			if i > 0 {
				b.WriteByte(',')
			}
			space(r, b)
			writeJSONString(r, b)
			space(r, b)
			b.WriteByte(':')
			writeJSONValue(r, b, depth+1)
		}
		b.WriteByte('}')
	}
	space(r, b)
}

func randomNumberLiteral(r *rand.Rand) string {
	switch r.Intn(6) {
	case 0:
		return pick(r, []string{"-0", "0", "-0.0", "0e0", "-0e-5", "1152921504606846976",
			"123456789012345678901", "9007199254740993", "1e21", "1E+21", "1e-7", "0.000001",
			"18446744073709551615", "18446744073709551616", "-9223372036854775808",
			"-9223372036854775809", "1e308", "1e-400", "4.9e-324", "100000000000000000000"})
	case 1:
		return strconv.FormatInt(r.Int63()>>uint(r.Intn(63)), 10)
	case 2:
		return "-" + strconv.FormatUint(r.Uint64(), 10)
	case 3:
		var b strings.Builder
		b.WriteString(strconv.Itoa(r.Intn(1000)))
		for i, n := 0, r.Intn(25); i < n; i++ {
			b.WriteByte(byte('0' + r.Intn(10)))
		}
		return b.String()
	case 4:
		return strconv.FormatFloat(randomDouble(r), pick(r, []byte{'e', 'f', 'g'}), -1, 64)
	default:
		return fmt.Sprintf("%d.%de%d", r.Intn(100), r.Intn(1000), r.Intn(60)-30)
	}
}

func writeJSONString(r *rand.Rand, b *strings.Builder) {
	b.WriteByte('"')
	for i, n := 0, r.Intn(8); i < n; i++ {
		switch r.Intn(6) {
		case 0:
			b.WriteString(pick(r, []string{`\"`, `\\`, `\/`, `\b`, `\f`, `\n`, `\r`, `\t`, `\u0000`,
				`\u00e9`, `\u2028`, `\u003c`}))
		case 1: // surrogate escapes, paired or not
			hi := 0xd800 + r.Intn(0x400)
			lo := 0xdc00 + r.Intn(0x400)
			b.WriteString(pick(r, []string{fmt.Sprintf(`\u%04x\u%04x`, hi, lo), fmt.Sprintf(`\u%04X`, hi),
				fmt.Sprintf(`\u%04x`, lo), fmt.Sprintf(`\u%04x\u%04x`, hi, hi), fmt.Sprintf(`\u%04xx`, hi)}))
		default:
			c := randomRune(r)
			if len(c) == 1 && (c[0] < 0x20 || c[0] == '"' || c[0] == '\\') {
				c = []byte{'x'}
			}
			b.Write(c)
		}
	}
	b.WriteByte('"')
}

var urlAlphabet = []string{"a", "Z", "0", "9", "-", ".", "_", "~", "!", "$", "&", "'", "(", ")", "*",
	"+", ",", ";", "=", ":", "@", "/", "?", "#", "[", "]", "%", "%2", "%20", "%41", "%2F", "%25",
	"%C3%A9", "%zz", " ", "\"", "<", ">", "{", "}", "|", "\\", "^", "`", "\x01", "\x7f", "\t",
	"é", "\xff", "中"}

func urlPiece(r *rand.Rand, n int) string {
	var b strings.Builder
	for i, k := 0, r.Intn(n+1); i < k; i++ {
		if r.Intn(3) == 0 {
			b.WriteString(pick(r, urlAlphabet))
		} else {
			b.WriteByte(byte('a' + r.Intn(26)))
		}
	}
	return b.String()
}

func randomURL(r *rand.Rand) []byte {
	var b strings.Builder
	switch r.Intn(8) {
	case 0:
	case 1:
		b.WriteString(pick(r, []string{"mailto:", "1a:", "a+b.c-d:", ":", "HTTP:", "x:"}))
	default:
		b.WriteString(pick(r, []string{"http:", "https:"}))
	}
	if r.Intn(5) != 0 {
		b.WriteString(pick(r, []string{"//", "//", "//", "/", "///", ""}))
		if r.Intn(3) == 0 {
			b.WriteString(urlPiece(r, 4))
			if r.Intn(2) == 0 {
				b.WriteString(":" + urlPiece(r, 3))
			}
			b.WriteString(pick(r, []string{"@", "@", "@@", "@x@"}))
		}
		switch r.Intn(5) {
		case 0:
			b.WriteString(pick(r, []string{"[::1]", "[fe80::1%25en0]", "[::1", "[fe80::1%25%65n0]",
				"[::1]x", "[fe80::1%25a%20b]", "[::1%2541]"}))
		case 1:
			b.WriteString(urlPiece(r, 6))
		default:
			b.WriteString(pick(r, []string{"h", "example.com", "EXAMPLE.com", "127.0.0.1", "xn--caf-dma",
				"h%41", "h%C3%A9", "hé", "a b", ""}))
		}
		if r.Intn(3) == 0 {
			b.WriteString(pick(r, []string{":80", ":", ":8a", ":0", ":65536", ":" + urlPiece(r, 3)}))
		}
	}
	if r.Intn(4) != 0 {
		b.WriteString(pick(r, []string{"/", "", "./", "../", "*"}))
		b.WriteString(urlPiece(r, 10))
	}
	if r.Intn(3) == 0 {
		b.WriteString("?" + urlPiece(r, 6))
	}
	if r.Intn(3) == 0 {
		b.WriteString("#" + urlPiece(r, 6))
	}
	return []byte(b.String())
}

func randomEscaped(r *rand.Rand) []byte {
	return []byte(urlPiece(r, 12))
}
