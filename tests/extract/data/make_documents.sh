#!/usr/bin/env bash
# Makes the documents that the extraction tests read, with LibreOffice (headless
# conversion) and Ghostscript. Run it again only to renew them; the outputs are
# committed next to it, so the tests never need LibreOffice.
#
#   letter.docx    two paragraphs, a tab, a line break, the five XML specials
#   ledger.xlsx    two sheets with words, a number and a formula
#   slides.pptx    three slides, one word group each
#   letter.pdf     letter.docx printed by LibreOffice
#   report.pdf     two pages of text from PostScript (ps2pdf)
#   scanned.pdf    a page with drawing only, no text
#   locked.pdf     report.pdf's text, encrypted with a user password
#   owner-only.pdf one page, encrypted with an owner password only (no user
#                  password: anyone may open and read it)
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"   # a private LibreOffice profile

cat > "$work/letter.html" <<'HTML'
<html><body>
<p>Quarterly zephyr report for Belvane</p>
<p>Second paragraph: Fish &amp; Chips &lt;tag&gt; &quot;quoted&quot; it&apos;s done</p>
<p>Line one<br>Line two</p>
</body></html>
HTML

cat > "$work/ledger.fods" <<'FODS'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="Inventory">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Marmalade</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="4217"><text:p>4217</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Gooseberry</text:p></table:table-cell>
    <table:table-cell table:formula="of:=[.B1]*2" office:value-type="float" office:value="8434"><text:p>8434</text:p></table:table-cell>
   </table:table-row>
  </table:table>
  <table:table table:name="Notes">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Second sheet quince</text:p></table:table-cell>
   </table:table-row>
  </table:table>
 </office:spreadsheet></office:body>
</office:document>
FODS

slide() {
  cat <<SLIDE
  <draw:page draw:name="s$1">
   <draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="4cm">
    <draw:text-box><text:p>$2</text:p></draw:text-box>
   </draw:frame>
  </draw:page>
SLIDE
}
{
  cat <<'HEAD'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
HEAD
  slide 1 "First slide aardvark"
  slide 2 "Second slide badger"
  slide 3 "Third slide capybara"
  echo ' </office:presentation></office:body>'
  echo '</office:document>'
} > "$work/slides.fodp"

soffice --headless --convert-to 'docx:MS Word 2007 XML' --outdir "$work" "$work/letter.html" >/dev/null
soffice --headless --convert-to xlsx --outdir "$work" "$work/ledger.fods" >/dev/null
soffice --headless --convert-to pptx --outdir "$work" "$work/slides.fodp" >/dev/null
soffice --headless --convert-to pdf --outdir "$work" "$work/letter.docx" >/dev/null

cat > "$work/report.ps" <<'PS'
%!PS
/Helvetica findfont 14 scalefont setfont
72 720 moveto (Annual heron survey of the western marsh) show
72 700 moveto (Counted birds: 311 grey herons) show
showpage
/Helvetica findfont 14 scalefont setfont
72 720 moveto (Second page mentions the kingfisher) show
showpage
PS
cat > "$work/scanned.ps" <<'PS'
%!PS
newpath 100 100 moveto 300 300 lineto 500 100 lineto closepath fill
showpage
PS
ps2pdf "$work/report.ps" "$work/report.pdf"
ps2pdf "$work/scanned.ps" "$work/scanned.pdf"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOwnerPassword=owner -sUserPassword=secret \
  -dEncryptionR=3 -dKeyLength=128 -sOutputFile="$work/locked.pdf" "$work/report.ps"

cat > "$work/owner-only.ps" <<'PS'
%!PS
/Helvetica findfont 14 scalefont setfont
72 720 moveto (Owner password only: the osprey nests here) show
showpage
PS
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOwnerPassword=owner -dEncryptionR=3 -dKeyLength=128 \
  -dPermissions=-3904 -sOutputFile="$work/owner-only.pdf" "$work/owner-only.ps"

cp "$work"/letter.docx "$work"/ledger.xlsx "$work"/slides.pptx "$work"/letter.pdf \
   "$work"/report.pdf "$work"/scanned.pdf "$work"/locked.pdf "$work"/owner-only.pdf .
ls -l letter.docx ledger.xlsx slides.pptx letter.pdf report.pdf scanned.pdf locked.pdf owner-only.pdf

# bomb.pptx: a slide entry of 512 MiB of zeros (deflated to about 500 KiB),
# followed by a small slide with text.
mkdir -p "$work/bomb/ppt/slides"
truncate -s 512M "$work/bomb/ppt/slides/slide1.xml"
printf '<a:p><a:t>after the bomb</a:t></a:p>' > "$work/bomb/ppt/slides/slide2.xml"
(cd "$work/bomb" && zip -q -X -9 "$work/bomb.pptx" ppt/slides/slide1.xml ppt/slides/slide2.xml)
cp "$work/bomb.pptx" .
ls -l bomb.pptx
