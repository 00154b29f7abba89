// The print template's markup as the print page may show it. The page holds the program
// bridge, and the template is a file on the workstation: scripts, event-handler attributes
// and javascript: URLs are removed (DOMPurify's defaults); the sheet's own <style> and the
// data: pictures stay.
import DOMPurify from 'dompurify';

export function printMarkup(html) {
  // FORCE_BODY keeps a <style> that opens the template.
  return DOMPurify.sanitize(html, { FORCE_BODY: true });
}
