// The application: the store, the router, the component library and the frame of every
// page, mounted into #app.
import { createApp } from 'vue';
import { createPinia } from 'pinia';
import PrimeVue from 'primevue/config';
import ToastService from 'primevue/toastservice';
import App from './App.vue';
import { makeRouter, preloadPage } from './router.js';
import { czechLocale } from './locale.js';

preloadPage(window.location.hash);

// Mounted once the window's page has arrived, so that the page takes the place of the frame
// that index.html painted in one step, without an empty frame between them.
const router = makeRouter();
const app = createApp(App)
  .use(createPinia())
  .use(router)
  .use(PrimeVue, { ripple: true, locale: czechLocale })
  .use(ToastService);
router.isReady().finally(() => app.mount('#app'));
