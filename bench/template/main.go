// The reference side of the template benchmark: renders export.tmpl over record.json with
// the reference implementation of the template language and prints nanoseconds per render.
// Run by run.sh when `go` is installed; not part of any build.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"testing"
	"text/template"
)

type tCZeDokladyResult struct {
	Portrait, FamilyName, GivenName, ResidentAddress, PersonalNumber, BirthDate  string
	BirthPlace, Nationality, Sex, SignatureUsualMark, DocumentNumber, IssueDate string
	ExpiryDate, IssuingAuthority, ChangeOfData, OfficialRecords, MaritalStatus   string
	Title, AgeOver15, AgeOver18, AgeOver21, AgeOver60, AgeOver65                 string
	IssuingStateCode, DocumentClassCode                                          string
	Timestamp                                                                    int64
	TriggerID, Action                                                            string
}

func main() {
	dir := os.Args[1]
	text, err := os.ReadFile(dir + "/export.tmpl")
	if err != nil {
		panic(err)
	}
	data, err := os.ReadFile(dir + "/record.json")
	if err != nil {
		panic(err)
	}
	var rec tCZeDokladyResult
	if err := json.Unmarshal(data, &rec); err != nil {
		panic(err)
	}
	t := template.Must(template.New("template").Parse(string(text)))
	var buf bytes.Buffer
	res := testing.Benchmark(func(b *testing.B) {
		for i := 0; i < b.N; i++ {
			buf.Reset()
			if err := t.Execute(&buf, rec); err != nil {
				panic(err)
			}
		}
	})
	fmt.Println(res.NsPerOp())
}
