// The eDoklady mark drawn for the print page: a rounded square with a pastel radial
// gradient and the mark (a document card with its holder and a check) in five blue shapes.
#include "core/printqr/printqr.h"

namespace mirvex {

const char kEdokladyLogoSVG[] = R"SVG(
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120" width="32%" height="32%" overflow="hidden" role="img" aria-label="eDoklady">
  <defs>
    <radialGradient id="edoklady-bg" cx="28%" cy="22%" r="100%">
      <stop offset="0" stop-color="#d3e8fb"/>
      <stop offset="0.55" stop-color="#ddd3f5"/>
      <stop offset="1" stop-color="#fadbe7"/>
    </radialGradient>
    <clipPath id="edoklady-square"><rect width="120" height="120"/></clipPath>
  </defs>
  <g clip-path="url(#edoklady-square)">
    <rect width="120" height="120" rx="26" ry="26" fill="url(#edoklady-bg)"/>
    <path fill="#2362A2" fill-rule="evenodd" d="M26 32a8 8 0 0 1 8-8h52a8 8 0 0 1 8 8v56a8 8 0 0 1-8 8H34a8 8 0 0 1-8-8zm8 0v56h52V32z"/>
    <circle fill="#2362A2" cx="48" cy="50" r="8"/>
    <path fill="#2362A2" d="M34 76c0-9 6-14 14-14s14 5 14 14z"/>
    <rect fill="#2362A2" x="66" y="44" width="14" height="5" rx="2.5"/>
    <path fill="#2362A2" d="M64 66l4-4 5 5 9-10 4 4-13 14z"/>
  </g>
</svg>)SVG";

}  // namespace mirvex
