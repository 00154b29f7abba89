import { createApp } from 'vue';
import { createPinia } from 'pinia';
import PrimeVue from 'primevue/config';
import ToastService from 'primevue/toastservice';
import 'primevue/resources/themes/lara-light-blue/theme.css';
import 'primeicons/primeicons.css';
import './style.css';
import App from './App.vue';
import { makeRouter, preloadPage } from './router.js';
import { czechLocale } from './locale.js';

preloadPage(window.location.hash);

createApp(App)
  .use(createPinia())
  .use(makeRouter())
  .use(PrimeVue, { ripple: true, locale: czechLocale })
  .use(ToastService)
  .mount('#app');
