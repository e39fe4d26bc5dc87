from django.urls import path

from . import views

urlpatterns = [
    path("whoami/", views.whoami),
    path("awhoami/", views.awhoami),
    path("health/", views.health),
    path("health/live", views.health),
    path("healthz", views.health),
    path("fail/<str:kind>/", views.fail),
    path("login/", views.login_view),
    path("can/<str:perm>/", views.can),
]
