/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{vue,js}'],
  theme: { extend: {} },
  // Tailwind's reset would take the component library's backgrounds off its buttons.
  corePlugins: { preflight: false },
  plugins: [],
};
